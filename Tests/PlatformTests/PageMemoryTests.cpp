#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/PageMemory.hpp"
#include "Support/SanitizedBuild.hpp"

namespace morva {
namespace {

uint64_t pageSize() {
    return static_cast<uint64_t>(getpagesize());
}

// The process's mapped memory in KiB.
uint64_t mappedKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7));
    return 0;
}

// The smaps lines of the mapping that holds `address` (empty if none does).
std::string smapsOf(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::string line, block;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2 && line.find(' ') > line.find('-')) {
            if (inside)
                break;
            inside = begin <= at && at < end;
        }
        if (inside)
            block += line + "\n";
    }
    return block;
}

TEST(PageMemory, MappingsAreZeroedWritableAndAligned) {
    const uint64_t page = pageSize(), huge = hugePageSize();
    for (uint64_t length : {uint64_t{1}, page, page + 1, (uint64_t{1} << 20) + 3, uint64_t{2} << 20,
                            (uint64_t{5} << 20) + 123, uint64_t{9} << 20}) {
        SCOPED_TRACE(length);
        auto* p = static_cast<unsigned char*>(mapZeroedPages(length));
        ASSERT_NE(p, nullptr);
        const uint64_t mapped = (length + page - 1) / page * page;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
        // Whatever can hold a huge page starts on one, so its first huge page can be one.
        if (huge != 0 && mapped >= huge) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % huge, 0u);
        }
        for (uint64_t i = 0; i < mapped; i += page / 2)
            ASSERT_EQ(p[i], 0) << i;
        ASSERT_EQ(p[mapped - 1], 0);
        p[0] = 1;
        p[mapped - 1] = 2;
        EXPECT_EQ(p[0] + p[mapped - 1], 3);
        unmapZeroedPages(p, length);
    }
    EXPECT_EQ(mapZeroedPages(0), nullptr);
}

// The over-mapped parts around an aligned mapping go back to the system (the process maps exactly
// the memory more, in a mapping of its own), and the memory is advised for huge pages ("hg").
// A sanitizer's runtime maps memory of its own at any moment (ThreadSanitizer's shadow, for
// one), so the process's total only measures the mapping under test without one.
constexpr bool processTotalIsOurs = !test::sanitizedBuild;

TEST(PageMemory, AlignedMappingsAreTrimmedAndAdvised) {
    const uint64_t huge = hugePageSize();
    if (huge == 0)
        GTEST_SKIP() << "no transparent huge pages here";
    const uint64_t length = 3 * huge + 5 * pageSize();
    const uint64_t before = mappedKiB();
    auto* p = static_cast<unsigned char*>(mapZeroedPages(length));
    ASSERT_NE(p, nullptr);
    if (processTotalIsOurs) {
        EXPECT_EQ(mappedKiB() - before, length / 1024);
    }
    const std::string block = smapsOf(p);
    unsigned long long begin = 0, end = 0;
    ASSERT_EQ(std::sscanf(block.c_str(), "%llx-%llx", &begin, &end), 2) << block;
    EXPECT_EQ(begin, reinterpret_cast<uintptr_t>(p));
    EXPECT_EQ(end, reinterpret_cast<uintptr_t>(p) + length);
    const size_t flags = block.find("VmFlags:");
    ASSERT_NE(flags, std::string::npos) << block;
    EXPECT_NE(block.find(" hg", flags), std::string::npos) << block;
    unmapZeroedPages(p, length);
    EXPECT_EQ(smapsOf(p + huge), "");
    if (processTotalIsOurs) {
        EXPECT_EQ(mappedKiB(), before);
    }
}

} // namespace
} // namespace morva
