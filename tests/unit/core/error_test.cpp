#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrova {
namespace {

TEST(Error, EmptyMeansNoFailure) {
    EXPECT_FALSE(Error());
    EXPECT_TRUE(Error("boom"));
}

TEST(Error, WrapKeepsTheCause) {
    Error cause("boom");
    Error e = Error::wrap("can't load bpf", cause);
    EXPECT_EQ(e.str(), "can't load bpf: boom");
    ASSERT_TRUE(e.cause);
    EXPECT_EQ(e.cause->str(), "boom");
    // Wrapped twice, the whole chain stays readable from the outside in.
    Error outer = Error::wrap("unable to load ebpf objects", e);
    EXPECT_EQ(outer.str(), "unable to load ebpf objects: can't load bpf: boom");
    ASSERT_TRUE(outer.cause && outer.cause->cause);
    EXPECT_EQ(outer.cause->cause->str(), "boom");
}

// libbpf and the kernel hand back negative numbers, the C library positive ones.
TEST(Error, FromErrnoReadsEitherSign) {
    struct Case {
        const char* prefix;
        int err;
        const char* want;
    } cases[] = {
        {"update map", -EPERM, "update map: Operation not permitted"},
        {"update map", EPERM, "update map: Operation not permitted"},
        {"", ENOENT, "No such file or directory"},
        {"", -ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        Error e = Error::fromErrno(c.prefix, c.err);
        EXPECT_EQ(e.str(), c.want) << c.prefix << " " << c.err;
        EXPECT_FALSE(e.cause);
    }
}

}  // namespace
}  // namespace kestrova
