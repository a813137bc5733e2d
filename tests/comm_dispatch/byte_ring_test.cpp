// The ring under the output queue, the trace and the dispatch log.
#include <gtest/gtest.h>

#include <string>

#include "comm/byte_ring.h"

namespace pellix::test {
namespace {

std::string Contents(const ByteRing& r) {
    std::string s;
    for (size_t i = 0; i < r.Used(); ++i) s += static_cast<char>(r.At(i));
    return s;
}

size_t Put(ByteRing& r, const std::string& s) { return r.Put(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(ByteRing, WrapsKeepsOrderAndNeverOverwritesUnreadBytes) {
    ByteRing r;
    r.Reset(8);
    EXPECT_EQ(Put(r, "abcdef"), 6u);
    r.Drop(4);
    EXPECT_EQ(Put(r, "ghijkl"), 6u);   // wraps
    EXPECT_EQ(Contents(r), "efghijkl");
    EXPECT_EQ(r.Free(), 0u);
    EXPECT_EQ(Put(r, "x"), 0u);        // full: refused
    auto span = r.ReadSpan();          // the piece up to the end of storage
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.first), span.second), "efgh");
    r.Drop(span.second);
    span = r.ReadSpan();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.first), span.second), "ijkl");
    r.Drop(100);
    EXPECT_TRUE(r.Empty());

    ByteRing none;
    none.Reset(0);
    EXPECT_EQ(Put(none, "a"), 0u);
    EXPECT_FALSE(none.Allocated());
}

}  // namespace
}  // namespace pellix::test
