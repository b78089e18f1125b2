// Which cache a session's names come from after a switch, and which runtime IDs the
// switch left behind: told only from what says which slot data packets use now (a
// data packet naming slot 1, a confirm, data naming slot 0 while the newest cache is
// there), never guessed, so a live signal is never left out of the counts.
#include <gtest/gtest.h>

#include <memory>

#include "conn/session.hpp"

namespace kestrova::conn {
namespace {

std::shared_ptr<SignalCache> cacheOf(int slot, std::initializer_list<int32_t> ids) {
    auto c = std::make_shared<SignalCache>();
    c->slot = slot;
    uint64_t point = 1;
    for (int32_t id : ids) c->entries.push_back({id, Guid{}, "PPA", point++});
    c->index();
    return c;
}

TEST(SessionNames, RetiredOnlyWhereTheSlotInUseIsKnown) {
    struct Case {
        const char* what;
        bool confirmed;  // the subscriber's confirm of the second cache was seen
        int dataSlot;    // the newest data packet's CacheIndex, -1: none yet
        bool oldRetired, newRetired;
        const char* newName;  // of runtime ID 11
    };
    const Case cases[] = {
        {"a mirror, confirmed", true, 0, true, false, "PPA:1"},
        {"a mirror, confirmed, the flag set", true, 1, true, false, "PPA:1"},
        {"the subscriber's host, data naming slot 1", false, 1, true, false, "PPA:1"},
        {"the subscriber's host, data still on slot 0", false, 0, false, false, "PPA:1"},
        {"the subscriber's host, no data yet", false, -1, false, false, "PPA:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        s.setCache(cacheOf(0, {1, 2}));
        s.setCache(cacheOf(1, {11, 12}));
        if (c.confirmed) s.confirmCache();
        const SignalNames n = s.names(c.dataSlot);
        EXPECT_EQ(n.retired(1), c.oldRetired);
        EXPECT_EQ(n.name(1).retired, c.oldRetired);
        EXPECT_EQ(n.retired(11), c.newRetired);
        EXPECT_FALSE(n.name(11).retired);
        EXPECT_EQ(n.name(11).label, c.newName);
        EXPECT_EQ(n.name(1).label, "PPA:1");  // both caches name what they list
    }
    // A third subscription back in slot 0, its data naming slot 0: slot 1's IDs retire.
    Session s;
    s.setCache(cacheOf(0, {1, 2}));
    s.setCache(cacheOf(1, {11, 12}));
    s.setCache(cacheOf(0, {21, 22}));
    const SignalNames n = s.names(0);
    EXPECT_TRUE(n.retired(11));
    EXPECT_FALSE(n.retired(21));
}

}  // namespace
}  // namespace kestrova::conn
