// The streaming reader of a publisher's metadata document.
//
// The XML text goes to expat a piece at a time: a plain payload in slices, a GZip
// payload as it inflates, so the whole text is never held (a document of 100,000
// measurements is tens of megabytes of XML, and a fraction of that as rows). Only the
// rows of the tables that name things become values; every other element is passed
// over as it streams by.
//
// Which encoding the text is in: the bytes decide the form. A byte-order mark, or a
// zero in the first two bytes ("<\0" or "\0<"), makes the document UTF-16 of that byte
// order whatever the session said and whatever the declaration says; the parser is
// then told that encoding outright. Otherwise the text is 8-bit: read as UTF-8 when the
// session says UTF-8 or the declaration names UTF-16 (a UTF-16 label on 8-bit text is
// a writer's slip, made when the document was written to a string first), else as its
// declaration says (expat knows UTF-8, ISO-8859-1 and US-ASCII), UTF-8 when it says
// nothing. The session's encoding decides alone only when the bytes cannot tell.
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "core/gzip.hpp"
#include "metadata/metadata.hpp"

namespace kestrova::meta {

namespace {

// Deeper than any data-set document goes (root, row, column, and a schema's few
// levels); a bound on the parser's own stack of open elements.
constexpr int kMaxDepth = 64;
// Slices a plain payload is handed to the parser in.
constexpr std::size_t kSlice = 256 * 1024;
// Bytes held before the parser is made, enough to see a byte-order mark and the
// declaration.
constexpr std::size_t kHead = 256;

constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema";

std::string_view localName(std::string_view n) {
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string_view prefixOf(std::string_view n) {
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? std::string_view{} : n.substr(0, colon);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

int toInt(std::string_view s) {
    s = trimmed(s);
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

double toDouble(std::string_view s) {
    s = trimmed(s);
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// xs:boolean: true, false, 1, 0. Anything else keeps the column's default (enabled).
bool toBool(std::string_view s) {
    s = trimmed(s);
    return !(equalsNoCase(s, "false") || s == "0");
}

// The longest prefix of `s` of at most `cap` bytes that ends on a character boundary
// (the text is UTF-8: expat hands it on so whatever the document's encoding).
std::string_view cutAt(std::string_view s, std::size_t cap) {
    if (s.size() <= cap) return s;
    std::size_t n = cap;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

enum class Table : uint8_t { None, Measurement, Device, Phasor, Schema };

// Column numbers, per table.
enum Col : uint8_t {
    cNone,
    // MeasurementDetail
    mSignalId, mId, mPointTag, mSignalReference, mSignalAcronym, mDeviceAcronym, mDescription,
    mPhasorSourceIndex, mEnabled,
    // DeviceDetail
    dAcronym, dName, dUniqueId, dParentAcronym, dVendorAcronym, dFramesPerSecond, dEnabled,
    // PhasorDetail
    pDeviceAcronym, pLabel, pType, pPhase, pSourceIndex,
    // SchemaVersion
    sVersionNumber,
};

struct ColName {
    std::string_view name;
    Col col;
};

constexpr ColName kMeasurementCols[] = {
    {"SignalID", mSignalId},           {"ID", mId},
    {"PointTag", mPointTag},           {"SignalReference", mSignalReference},
    {"SignalAcronym", mSignalAcronym}, {"DeviceAcronym", mDeviceAcronym},
    {"Description", mDescription},     {"PhasorSourceIndex", mPhasorSourceIndex},
    {"Enabled", mEnabled},
};
constexpr ColName kDeviceCols[] = {
    {"Acronym", dAcronym},           {"Name", dName},
    {"UniqueID", dUniqueId},         {"ParentAcronym", dParentAcronym},
    {"VendorAcronym", dVendorAcronym}, {"FramesPerSecond", dFramesPerSecond},
    {"Enabled", dEnabled},
};
constexpr ColName kPhasorCols[] = {
    {"DeviceAcronym", pDeviceAcronym}, {"Label", pLabel}, {"Type", pType}, {"Phase", pPhase},
    {"SourceIndex", pSourceIndex},
};
constexpr ColName kSchemaCols[] = {{"VersionNumber", sVersionNumber}};

template <std::size_t N>
Col findCol(const ColName (&cols)[N], std::string_view name) {
    for (const ColName& c : cols)
        if (c.name == name) return c.col;
    return cNone;
}

Col columnOf(Table t, std::string_view name) {
    switch (t) {
        case Table::Measurement: return findCol(kMeasurementCols, name);
        case Table::Device: return findCol(kDeviceCols, name);
        case Table::Phasor: return findCol(kPhasorCols, name);
        case Table::Schema: return findCol(kSchemaCols, name);
        case Table::None: break;
    }
    return cNone;
}

Table tableOf(std::string_view name) {
    if (name == "MeasurementDetail") return Table::Measurement;
    if (name == "DeviceDetail") return Table::Device;
    if (name == "PhasorDetail") return Table::Phasor;
    if (name == "SchemaVersion") return Table::Schema;
    return Table::None;
}

// Which way the first bytes say the text is written: UTF-16 of a byte order, 8-bit
// (Utf8 here), or Unknown when there are too few of them to tell.
TextEncoding sniff(std::span<const uint8_t> b) {
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return TextEncoding::Utf16LE;
    if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return TextEncoding::Utf16BE;
    if (b.size() < 2) return TextEncoding::Unknown;
    if (b[0] != 0 && b[1] == 0) return TextEncoding::Utf16LE;
    if (b[0] == 0 && b[1] != 0) return TextEncoding::Utf16BE;
    return TextEncoding::Utf8;
}

// Whether an 8-bit document's declaration names UTF-16 as its encoding.
bool declaresUtf16(std::span<const uint8_t> head) {
    std::string_view s(reinterpret_cast<const char*>(head.data()), head.size());
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    if (!s.starts_with("<?xml")) return false;
    const auto end = s.find("?>");
    if (end == std::string_view::npos) return false;
    s = s.substr(0, end);
    const auto at = s.find("encoding");
    if (at == std::string_view::npos) return false;
    s.remove_prefix(at + 8);
    s = trimmed(s);
    if (s.empty() || s.front() != '=') return false;
    s = trimmed(s.substr(1));
    if (s.empty() || (s.front() != '"' && s.front() != '\'')) return false;
    s.remove_prefix(1);
    return s.size() >= 6 && equalsNoCase(s.substr(0, 6), "utf-16");
}

class Reader {
public:
    Reader(TextEncoding session, const MetadataLimits& limits, Metadata& out)
        : session_(session), limits_(limits), out_(out) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (parser_) XML_ParserFree(parser_);
    }

    // Hands on the next piece of the text; false once reading has stopped (a note is
    // set then).
    bool feed(std::span<const uint8_t> bytes) {
        if (!note_.empty()) return false;
        if (bytes.size() > limits_.maxInflatedBytes - fed_) {
            note_ = "metadata larger than " + std::to_string(limits_.maxInflatedBytes) + " bytes";
            return false;
        }
        fed_ += bytes.size();
        if (!parser_) {
            // Hold the first bytes until there are enough to tell the encoding by.
            if (head_.empty() && bytes.size() >= kHead) {
                if (!start(bytes.first(kHead))) return false;
                return parse(bytes, false);
            }
            const std::size_t take = std::min(bytes.size(), kHead - head_.size());
            head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            if (head_.size() < kHead) return true;
            if (!start(head_) || !parse(head_, false)) return false;
            bytes = bytes.subspan(take);
            if (bytes.empty()) return true;
        }
        return parse(bytes, false);
    }

    // The end of the text: whether the document was whole and valid.
    bool finish() {
        if (!note_.empty()) return false;
        if (!parser_) {
            if (fed_ == 0) return true;  // nothing at all: no metadata
            if (!start(head_) || !parse(head_, false)) return false;
        }
        if (!parse({}, true)) return false;
        return true;
    }

    const std::string& note() const { return note_; }
    void setNote(std::string n) {
        if (note_.empty()) note_ = std::move(n);
    }

private:
    bool start(std::span<const uint8_t> head) {
        TextEncoding form = sniff(head);
        if (form == TextEncoding::Unknown) form = session_;
        const char* name = nullptr;
        switch (form) {
            case TextEncoding::Utf16LE: name = "UTF-16LE"; break;
            case TextEncoding::Utf16BE: name = "UTF-16BE"; break;
            case TextEncoding::Utf8:
                if (session_ == TextEncoding::Utf8 || declaresUtf16(head)) name = "UTF-8";
                break;
            case TextEncoding::Unknown: break;
        }
        out_.encoding = form == TextEncoding::Unknown ? TextEncoding::Utf8 : form;
        parser_ = XML_ParserCreate(name);
        if (!parser_) {
            note_ = "metadata could not be read: out of memory";
            return false;
        }
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &Reader::onStart, &Reader::onEnd);
        XML_SetCharacterDataHandler(parser_, &Reader::onText);
        // No document type is read: its entities are the way a small document grows
        // without bound, and a data set has none.
        XML_SetStartDoctypeDeclHandler(parser_, &Reader::onDoctype);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        return true;
    }

    bool parse(std::span<const uint8_t> bytes, bool final) {
        const char* p = reinterpret_cast<const char*>(bytes.data());
        std::size_t left = bytes.size();
        do {
            const std::size_t n = std::min(left, kSlice);
            const bool last = final && n == left;
            if (XML_Parse(parser_, p, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                if (!note_.empty()) return false;
                if (final) {
                    note_ = "metadata truncated";
                } else {
                    note_ = "metadata XML invalid at line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                            XML_ErrorString(XML_GetErrorCode(parser_));
                }
                return false;
            }
            p += n;
            left -= n;
        } while (left > 0);
        return true;
    }

    void stop(std::string why) {
        setNote(std::move(why));
        XML_StopParser(parser_, XML_FALSE);
    }

    static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Reader*>(self)->stop("metadata has a document type declaration, which is not read");
    }

    static void onStart(void* self, const XML_Char* name, const XML_Char** atts) {
        static_cast<Reader*>(self)->start(name, atts);
    }
    static void onEnd(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
    static void onText(void* self, const XML_Char* s, int len) {
        Reader& r = *static_cast<Reader*>(self);
        if (r.column_ == cNone || r.depth_ != 3) return;
        // Keep a few bytes past the cap, so the cut can still find where the last
        // whole character ends.
        const std::size_t keep = r.limits_.maxFieldBytes + 4;
        if (r.text_.size() >= keep) return;
        r.text_.append(s, std::min(static_cast<std::size_t>(len), keep - r.text_.size()));
    }

    void start(const XML_Char* rawName, const XML_Char** atts) {
        if (++depth_ > kMaxDepth) {
            stop("metadata nested deeper than " + std::to_string(kMaxDepth) + " elements");
            return;
        }
        if (skipFrom_) return;
        const std::string_view name(rawName);
        if (depth_ == 1) {
            // The root: any name. Note which prefixes it binds to the schema namespace.
            for (const XML_Char** a = atts; *a; a += 2) {
                const std::string_view an(a[0]);
                if (an.starts_with("xmlns:") && a[1] == kXsdNamespace) xsdPrefixes_.emplace_back(an.substr(6));
                else if (an == "xmlns" && a[1] == kXsdNamespace) xsdDefault_ = true;
            }
            return;
        }
        if (depth_ == 2) {
            if (isSchema(name, atts)) {
                skipFrom_ = depth_;
                return;
            }
            table_ = tableOf(localName(name));
            if (table_ == Table::None) {
                skipFrom_ = depth_;
                return;
            }
            if (table_ != Table::Schema && ++rows_ > limits_.maxRows) {
                stop("metadata has more than " + std::to_string(limits_.maxRows) + " rows");
                return;
            }
            // Columns written as attributes of the row.
            for (const XML_Char** a = atts; *a; a += 2) {
                const Col c = columnOf(table_, a[0]);
                if (c != cNone) assign(c, cutAt(a[1], limits_.maxFieldBytes));
            }
            return;
        }
        if (depth_ == 3) {
            column_ = columnOf(table_, localName(name));
            text_.clear();
        }
        // Deeper: nothing in a data set; its text is not the column's.
    }

    void end() {
        if (skipFrom_) {
            if (depth_ == skipFrom_) skipFrom_ = 0;
        } else if (depth_ == 3) {
            if (column_ != cNone) assign(column_, cutAt(text_, limits_.maxFieldBytes));
            column_ = cNone;
        } else if (depth_ == 2) {
            finishRow();
        }
        --depth_;
    }

    bool isSchema(std::string_view name, const XML_Char** atts) const {
        if (localName(name) == "schema") return true;
        const std::string_view prefix = prefixOf(name);
        bool xsdHere = false;
        for (const XML_Char** a = atts; *a; a += 2) {
            const std::string_view an(a[0]);
            if (a[1] != kXsdNamespace) continue;
            if (prefix.empty() ? an == "xmlns" : an.size() == prefix.size() + 6 && an.starts_with("xmlns:") &&
                                                     an.substr(6) == prefix)
                xsdHere = true;
        }
        if (xsdHere) return true;
        if (prefix.empty()) return xsdDefault_;
        for (const std::string& p : xsdPrefixes_)
            if (p == prefix) return true;
        return false;
    }

    void assign(Col c, std::string_view v) {
        switch (c) {
            case mSignalId: m_.signalId = Guid::parse(trimmed(v)).value_or(Guid{}); break;
            case mId: m_.id.assign(v); break;
            case mPointTag: m_.pointTag.assign(v); break;
            case mSignalReference: m_.signalReference.assign(v); break;
            case mSignalAcronym: m_.signalAcronym.assign(v); break;
            case mDeviceAcronym: m_.deviceAcronym.assign(v); break;
            case mDescription: m_.description.assign(v); break;
            case mPhasorSourceIndex: m_.phasorSourceIndex = toInt(v); break;
            case mEnabled: m_.enabled = toBool(v); break;
            case dAcronym: d_.acronym.assign(v); break;
            case dName: d_.name.assign(v); break;
            case dUniqueId: d_.uniqueId.assign(v); break;
            case dParentAcronym: d_.parentAcronym.assign(v); break;
            case dVendorAcronym: d_.vendorAcronym.assign(v); break;
            case dFramesPerSecond: d_.framesPerSecond = toDouble(v); break;
            case dEnabled: d_.enabled = toBool(v); break;
            case pDeviceAcronym: p_.deviceAcronym.assign(v); break;
            case pLabel: p_.label.assign(v); break;
            case pType: p_.type.assign(v); break;
            case pPhase: p_.phase.assign(v); break;
            case pSourceIndex: p_.sourceIndex = toInt(v); break;
            case sVersionNumber: out_.schemaVersion.assign(trimmed(v)); break;
            case cNone: break;
        }
    }

    void finishRow() {
        switch (table_) {
            case Table::Measurement:
                out_.measurements.push_back(std::move(m_));
                m_ = Measurement{};
                break;
            case Table::Device:
                out_.devices.push_back(std::move(d_));
                d_ = Device{};
                break;
            case Table::Phasor:
                out_.phasors.push_back(std::move(p_));
                p_ = Phasor{};
                break;
            case Table::Schema:
            case Table::None: break;
        }
        table_ = Table::None;
    }

    TextEncoding session_;
    const MetadataLimits& limits_;
    Metadata& out_;
    XML_Parser parser_ = nullptr;
    std::vector<uint8_t> head_;
    std::size_t fed_ = 0;
    std::string note_;

    int depth_ = 0;
    int skipFrom_ = 0;  // depth of the element being passed over, 0: none
    std::vector<std::string> xsdPrefixes_;
    bool xsdDefault_ = false;
    Table table_ = Table::None;
    Col column_ = cNone;
    std::size_t rows_ = 0;
    std::string text_;
    Measurement m_;
    Device d_;
    Phasor p_;
};

}  // namespace

MetadataResult parseMetadata(std::span<const uint8_t> payload, TextEncoding enc, const MetadataLimits& limits) {
    MetadataResult result;
    auto md = std::make_shared<Metadata>();
    md->encoding = enc;
    if (payload.empty()) {
        result.metadata = std::move(md);
        return result;
    }
    md->compressed = isGzip(payload);
    bool whole = false;
    {
        Reader reader(enc, limits, *md);
        if (md->compressed) {
            const Error err = gunzipStream(payload, limits.maxInflatedBytes,
                                           [&reader](std::span<const uint8_t> c) { return reader.feed(c); });
            if (err) {
                if (err.text.find("larger than") != std::string::npos)
                    reader.setNote("metadata larger than " + std::to_string(limits.maxInflatedBytes) + " bytes");
                else if (err.text.find("truncated") != std::string::npos)
                    reader.setNote("metadata truncated");
                else if (err.text.find("corrupt") != std::string::npos)
                    reader.setNote("metadata GZip stream corrupt");
                else
                    reader.setNote("metadata " + err.text);
            }
        } else {
            reader.feed(payload);
        }
        whole = reader.finish();
        if (!whole) result.note = reader.note();
    }
    if (!whole) return result;  // a cut document names nothing, rather than half
    md->measurements.shrink_to_fit();
    md->devices.shrink_to_fit();
    md->phasors.shrink_to_fit();
    md->index();
    result.metadata = std::move(md);
    return result;
}

Error loadMetadataFile(const std::string& path, MetadataResult& out, const MetadataLimits& limits) {
    out = MetadataResult{};
    const auto cannot = [&path](const std::string& why) {
        return Error("cannot read metadata file " + path + ": " + why);
    };
    // Non-blocking, so a FIFO named here does not wait for a writer before it is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return cannot(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return cannot(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return cannot("is a directory");
    if (!S_ISREG(st.st_mode)) return cannot("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > limits.maxInflatedBytes)
        return cannot("larger than " + std::to_string(limits.maxInflatedBytes) + " bytes");
    std::vector<uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cannot(std::strerror(errno));
        }
        if (n == 0) break;  // shorter than it was a moment ago: read what is there
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    out = parseMetadata(bytes, TextEncoding::Unknown, limits);
    if (!out.metadata) return Error("metadata file " + path + ": " + out.note);
    return {};
}

}  // namespace kestrova::meta
