/* Big blocks of memory: zero-filled, aligned, advised for huge pages, released whole. */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bigmem.h"
#include "harness.h"

namespace {

constexpr size_t mib = size_t{ 1 } << 20;

/* Sizes on both sides of where blocks start to be mapped, and a few odd ones. */
const size_t sizes[] = { 0, 1, 15, 4095, 4097, 2 * mib - 1, 2 * mib, 2 * mib + 1, 5 * mib + 3, 64 * mib + 4096 + 7 };

/*
 * Allocates each size twice over (the second time in memory the first one
 * handed back), checks that every byte is zero and that every byte can be
 * written, and frees.  Returns the number of faults found.
 */
int exercise()
{
	int faults = 0;
	for (int round = 0; round < 2; round++) {
		for (size_t bytes : sizes) {
			unsigned char *p = static_cast<unsigned char *>(big_alloc(bytes));
			if (p == nullptr || reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) != 0) {
				faults++;
				continue;
			}
			for (size_t k = 0; k < bytes; k++)
				faults += p[k] != 0;
			memset(p, 0xa5, bytes);
			big_free(p, bytes);
		}
	}
	return faults;
}

/* The VmFlags line of the mapping that holds p, or "" when none does. */
std::string vm_flags(const void *p)
{
	std::ifstream smaps("/proc/self/smaps");
	uintptr_t at = reinterpret_cast<uintptr_t>(p);
	bool inside = false;
	for (std::string line; std::getline(smaps, line);) {
		uintptr_t lo, hi;
		char dash;
		std::istringstream range(line);
		if (range >> std::hex >> lo >> dash >> hi && dash == '-')
			inside = lo <= at && at < hi;
		else if (inside && line.rfind("VmFlags:", 0) == 0)
			return line;
	}
	return "";
}

/* The process's address space in bytes. */
size_t address_space()
{
	std::ifstream statm("/proc/self/statm");
	size_t pages = 0;
	statm >> pages;
	return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/* Makes every later madvise of this process fail with EINVAL, as on a system without huge pages. */
bool refuse_madvise()
{
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = { sizeof filter / sizeof filter[0], filter };
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(BigMem, ZeroFilledWritableAndReusableAtEverySize)
{
	EXPECT_EQ(exercise(), 0);
	big_free(nullptr, 0);
	big_free(nullptr, 64 * mib);
}

TEST(BigMem, FreeHandsBackTheWholeMapping)
{
	/* Every round would leave up to 2 MiB behind if a block's ends were not unmapped. */
	size_t before = address_space();
	for (int round = 0; round < 64; round++) {
		void *p = big_alloc(8 * mib + 1);
		ASSERT_NE(p, nullptr);
		big_free(p, 8 * mib + 1);
	}
	EXPECT_LT(address_space(), before + 8 * mib);
}

TEST(BigMem, LargeBlocksAreAlignedAndAdvisedForHugePages)
{
	size_t bytes = 8 * mib + 1;
	void *p = big_alloc(bytes);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * mib), 0u);
	/* Where the kernel has huge pages at all, the advice shows in the mapping's flags. */
	if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
		EXPECT_NE(vm_flags(p).find(" hg"), std::string::npos) << vm_flags(p);
		/*
		 * The last huge page holds one byte of the block: it is left to
		 * ordinary pages, so that its untouched rest takes no memory.
		 */
		const char *tail = static_cast<const char *>(p) + 8 * mib;
		EXPECT_EQ(vm_flags(tail).find(" hg"), std::string::npos) << vm_flags(tail);
		EXPECT_NE(vm_flags(tail).find(" nh"), std::string::npos) << vm_flags(tail);
	}
	big_free(p, bytes);
}

TEST(BigMem, WorksWhenHugePagesAreRefused)
{
	int status = testkit::in_child([] {
		if (!refuse_madvise())
			return 77;
		if (madvise(nullptr, 0, MADV_NORMAL) == 0 || errno != EINVAL)
			return 78;
		return exercise() == 0 ? 0 : 1;
	});
	if (status == 77)
		GTEST_SKIP() << "no seccomp filters here";
	EXPECT_EQ(status, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define NO_ADDRESS_LIMIT
#endif
#endif
#else
#define NO_ADDRESS_LIMIT
#endif

/* A sanitizer reserves far more address space than any limit that would leave it running. */
#ifndef NO_ADDRESS_LIMIT
TEST(BigMem, NullWhenMemoryRunsOut)
{
	int status = testkit::in_child([] {
		size_t used = address_space();
		struct rlimit limit = { used + 64 * mib, used + 64 * mib };
		if (used == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
			return 77;
		if (big_alloc(1024 * mib) != nullptr || big_alloc(SIZE_MAX) != nullptr || big_alloc(SIZE_MAX - mib) != nullptr)
			return 1;
		/* What is left still serves a block that fits. */
		void *p = big_alloc(16 * mib);
		if (p == nullptr)
			return 2;
		big_free(p, 16 * mib);
		return 0;
	});
	if (status == 77)
		GTEST_SKIP() << "cannot limit the address space here";
	EXPECT_EQ(status, 0);
}
#endif

} // namespace
