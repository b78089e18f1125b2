#include "conn/session.hpp"

#include <openssl/crypto.h>

namespace kestrova::conn {

CipherKeys::~CipherKeys() { OPENSSL_cleanse(sets.data(), sizeof sets); }

void Session::setCipherKeys(std::shared_ptr<const CipherKeys> keys) {
    std::shared_ptr<const CipherKeys> old;
    {
        std::lock_guard lock(mu_);
        old = std::move(cipherKeys_);
        cipherKeys_ = std::move(keys);
        facts_.cipherKeysSeen = true;
    }
    // `old` goes here, outside the lock: wiped unless the monitor still holds it.
}

std::shared_ptr<const CipherKeys> Session::cipherKeys(CipherKeyAccess) const {
    std::lock_guard lock(mu_);
    return cipherKeys_;
}

bool Session::cipherKeysSeen() const {
    std::lock_guard lock(mu_);
    return facts_.cipherKeysSeen;
}

std::string_view nameWhyText(NameWhy w) {
    switch (w) {
        case NameWhy::Named: return "";
        case NameWhy::NoCache: return "joined after the signal index cache";
        case NameWhy::NoMetadata: return "no metadata requested";
        case NameWhy::NotInCache: return "not in the signal index cache";
        case NameWhy::NotInMetadata: return "not in the metadata";
    }
    return "";
}

std::string_view metadataSourceText(MetadataSource s) {
    switch (s) {
        case MetadataSource::None: return "";
        case MetadataSource::Session: return "session";
        case MetadataSource::StateDirectory: return "state directory";
        case MetadataSource::File: return "metadata file";
    }
    return "";
}

std::string_view SessionFacts::transport() const {
    return subscription && subscription->udpPort ? "udp" : "tcp";
}

std::string SessionFacts::compression() const {
    if (!modesSeen && !subscription) return "unknown";
    std::string out;
    auto add = [&out](std::string_view s) {
        if (!out.empty()) out += ", ";
        out += s;
    };
    if (modesSeen && modes.gzip && (modes.compressMetadata || modes.compressCache)) add("GZip");
    // TSSC is what the subscription asks for when it asks for compressed data packets
    // and the modes allow it (or were not seen).
    const bool tssc = subscription ? subscription->compressed && (!modesSeen || modes.tssc)
                                   : modes.tssc && modes.compressPayload;
    if (tssc) add("TSSC");
    return out.empty() ? "none" : out;
}

const meta::Measurement* SignalNames::find(uint32_t id, const SignalCacheEntry*& e, NameWhy& why, bool& retired) const {
    e = nullptr;
    retired = false;
    if (!caches_[0] && !caches_[1]) {
        why = NameWhy::NoCache;
        return nullptr;
    }
    const int primary = slot_ >= 0 && caches_[slot_] ? slot_ : (caches_[0] ? 0 : 1);
    const int other = 1 - primary;
    const auto rid = static_cast<int32_t>(id);
    e = caches_[primary] ? caches_[primary]->find(rid) : nullptr;
    if (!e && caches_[other]) {
        e = caches_[other]->find(rid);
        // Only the cache the session switched away from lists it.
        if (e && inUseKnown_ && slot_ >= 0) retired = true;
    }
    if (!e) {
        why = NameWhy::NotInCache;
        return nullptr;
    }
    if (!metadata_) {
        why = NameWhy::NoMetadata;
        return nullptr;
    }
    const meta::Measurement* m = metadata_->bySignal(mixedEndian_ ? e->signalId.swapped() : e->signalId);
    if (!m) m = metadata_->bySignal(mixedEndian_ ? e->signalId : e->signalId.swapped());
    if (!m) m = metadata_->byIdKey(e->key());
    why = m ? NameWhy::Named : NameWhy::NotInMetadata;
    return m;
}

SignalNames::DeviceOf SignalNames::deviceOf(uint32_t id) const {
    DeviceOf d;
    const SignalCacheEntry* e = nullptr;
    bool retired = false;
    const meta::Measurement* m = find(id, e, d.why, retired);
    if (!m) return d;
    d.acronym = m->deviceAcronym;
    if (const meta::Device* dev = metadata_->device(m->deviceAcronym)) d.name = dev->name.empty() ? dev->acronym : dev->name;
    else d.name = m->deviceAcronym;
    if (m->phasorSourceIndex > 0)
        if (const meta::Phasor* p = metadata_->phasor(m->deviceAcronym, m->phasorSourceIndex)) d.phasor = p->label;
    return d;
}

SignalName SignalNames::name(uint32_t id) const {
    SignalName n;
    const SignalCacheEntry* e = nullptr;
    const meta::Measurement* m = find(id, e, n.why, n.retired);
    if (!e) return n;
    n.key = e->key();
    n.label = n.key;
    if (!m) return n;
    if (!m->pointTag.empty()) n.label = m->pointTag;
    else if (!m->signalReference.empty()) n.label = m->signalReference;
    else if (!m->id.empty()) n.label = m->id;
    n.kind = m->signalAcronym;
    n.deviceAcronym = m->deviceAcronym;
    if (const meta::Device* d = metadata_->device(m->deviceAcronym)) n.device = d->name.empty() ? d->acronym : d->name;
    else n.device = m->deviceAcronym;
    if (m->phasorSourceIndex > 0)
        if (const meta::Phasor* p = metadata_->phasor(m->deviceAcronym, m->phasorSourceIndex)) n.phasor = p->label;
    return n;
}

bool SignalNames::retired(uint32_t id) const {
    if (!switched()) return false;
    const auto rid = static_cast<int32_t>(id);
    return !caches_[slot_]->find(rid) && caches_[1 - slot_]->find(rid);
}

SignalNames::Retired SignalNames::retiredOf(const SignalTable& t) const {
    Retired r;
    if (!switched()) return r;
    for (const SignalFigures& s : t.signals)
        if (retired(s.id)) {
            ++r.signals;
            if (s.stale) ++r.stale;
        }
    return r;
}

SessionFacts Session::facts() const {
    std::lock_guard lock(mu_);
    return facts_;
}

SignalNames Session::names(int dataSlot) const {
    std::lock_guard lock(mu_);
    SignalNames n;
    n.caches_ = caches_;
    // The slot data packets use now. A data packet naming slot 1 says so (a publisher
    // that never sets the flag never names it); a confirm of the newest cache says so;
    // data packets naming slot 0 say so when the newest cache is in slot 0. Anything
    // else is a guess (the cache first seen, else the newest), and then no ID counts
    // as left behind by a switch.
    if (dataSlot == 1 && caches_[1]) {
        n.slot_ = 1;
        n.inUseKnown_ = true;
    } else if (facts_.cacheConfirmed && facts_.activeSlot >= 0) {
        n.slot_ = facts_.activeSlot;
        n.inUseKnown_ = true;
    } else if (dataSlot == 0 && caches_[0] && facts_.newestSlot == 0) {
        n.slot_ = 0;
        n.inUseKnown_ = true;
    } else {
        n.slot_ = facts_.activeSlot >= 0 ? facts_.activeSlot : facts_.newestSlot;
    }
    n.metadata_ = metadata_ ? metadata_ : fallback_;
    n.mixedEndian_ = facts_.mixedEndianGuids;
    return n;
}

namespace {
// Whether the cache's signal IDs are found in the metadata only byte-swapped.
bool mixedEndian(const SignalCache& c, const meta::Metadata& m) {
    std::size_t direct = 0, swapped = 0, looked = 0;
    for (const SignalCacheEntry& e : c.entries) {
        if (++looked > 64) break;  // a sample decides; both orders never both match
        if (m.bySignal(e.signalId)) ++direct;
        else if (m.bySignal(e.signalId.swapped())) ++swapped;
    }
    return swapped > direct;
}
}  // namespace

void Session::setCache(std::shared_ptr<const SignalCache> cache, bool fromStateDirectory) {
    if (!cache) return;
    std::lock_guard lock(mu_);
    const int slot = cache->slot == 1 ? 1 : 0;
    const bool first = !caches_[0] && !caches_[1];
    facts_.cacheEntries[slot] = cache->entries.size();
    facts_.cachePresent[slot] = true;
    facts_.newestSlot = slot;
    facts_.cacheConfirmed = false;
    facts_.cacheFromStateDirectory = fromStateDirectory;
    facts_.cacheNote.clear();
    if (!fromStateDirectory) ++facts_.cacheUpdates;
    if (facts_.version == 0) facts_.version = cache->version;
    if (facts_.encoding == TextEncoding::Unknown && cache->encoding != TextEncoding::Unknown)
        facts_.encoding = cache->encoding;
    if (first || cache->version == 1) facts_.activeSlot = slot;
    const meta::Metadata* m = metadata_ ? metadata_.get() : fallback_.get();
    if (m) facts_.mixedEndianGuids = mixedEndian(*cache, *m);
    caches_[slot] = std::move(cache);
}

void Session::confirmCache() {
    std::lock_guard lock(mu_);
    facts_.cacheConfirmed = true;
    if (facts_.newestSlot >= 0) facts_.activeSlot = facts_.newestSlot;
}

void Session::setMetadata(std::shared_ptr<const meta::Metadata> m, MetadataSource from) {
    if (!m) return;
    std::lock_guard lock(mu_);
    facts_.metadataSource = from;
    facts_.metadataMeasurements = m->measurements.size();
    facts_.metadataDevices = m->devices.size();
    facts_.metadataNote.clear();
    if (facts_.encoding == TextEncoding::Unknown && m->encoding != TextEncoding::Unknown) facts_.encoding = m->encoding;
    const int slot = facts_.newestSlot;
    if (slot >= 0 && caches_[slot]) facts_.mixedEndianGuids = mixedEndian(*caches_[slot], *m);
    metadata_ = std::move(m);
}

void Session::setFallbackMetadata(std::shared_ptr<const meta::Metadata> m) {
    std::lock_guard lock(mu_);
    if (!metadata_ && m) {
        facts_.metadataSource = MetadataSource::File;
        facts_.metadataMeasurements = m->measurements.size();
        facts_.metadataDevices = m->devices.size();
    }
    fallback_ = std::move(m);
}

std::shared_ptr<const SignalCache> Session::newestCache() const {
    std::lock_guard lock(mu_);
    return facts_.newestSlot >= 0 ? caches_[facts_.newestSlot] : nullptr;
}

std::shared_ptr<const meta::Metadata> Session::ownMetadata() const {
    std::lock_guard lock(mu_);
    return metadata_;
}

std::size_t Session::bytes() const {
    std::lock_guard lock(mu_);
    std::size_t n = sizeof *this;
    for (const auto& c : caches_)
        if (c) n += c->bytes();
    if (metadata_) n += metadata_->bytes();  // the fallback is shared by every session
    return n;
}

}  // namespace kestrova::conn
