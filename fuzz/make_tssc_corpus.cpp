// Writes a small seed corpus of encoder output for tssc_fuzz and timestamps_fuzz:
//   make_tssc_corpus <dir>
// Each file is one or more TSSC streams joined by FE FE (the fuzz target's packet
// separator).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/tssc-encoder/tssc_encoder.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::mt19937 rng(5);
    for (int file = 0; file < 6; file++) {
        kestrova::TsscEncoder enc;
        std::vector<uint8_t> out;
        const int packets = 1 + file % 3;
        for (int p = 0; p < packets; p++) {
            enc.beginPacket();
            const int n = 3 + file * 4;
            for (int i = 0; i < n; i++) {
                const int64_t ts = 639028224000000000 + p * 333333 + (file >= 4 ? static_cast<int64_t>(rng() % 50) : 0);
                const float v = 50.0f + std::sin(static_cast<float>(i + p)) * (file % 2 ? 0.01f : 100.0f);
                enc.add(file == 5 ? static_cast<int32_t>(rng() % 64) : i, ts, i % 7 == 3 ? 0x10u : 0u, v);
            }
            std::vector<uint8_t> bytes = enc.finishPacket();
            if (p) out.insert(out.end(), {0xFE, 0xFE});
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        std::ofstream(dir + "/seed" + std::to_string(file), std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    }
    return 0;
}
