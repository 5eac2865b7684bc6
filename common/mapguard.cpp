/* The SIGBUS handler of guarded mappings. */

#include "mapguard.h"
#include "in.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace {

/*
 * The guarded mappings, read by the handler on any thread.  A slot's range
 * is written before it is marked in use, and it is marked free before the
 * range changes, so the handler never sees a half-written one.
 */
struct slot {
	std::atomic<bool> in_use{ false };
	std::atomic<uintptr_t> base{ 0 };
	std::atomic<size_t> bytes{ 0 };
	int watch = -1; /* the file's watch, changed only under guard_lock */
};
constexpr int max_guarded = 64;
slot slots[max_guarded];
std::atomic<bool> any_cut{ false };
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<uintptr_t>::is_always_lock_free &&
                      std::atomic<size_t>::is_always_lock_free,
              "the handler reads the slots without locks");

std::mutex guard_lock;
bool installed = false;
struct sigaction previous;
uintptr_t page_bytes = 4096;

/*
 * Maps zeros over the lost part of the guarded mapping that holds addr;
 * false if none does.  mmap is a plain system call here, safe in a handler
 * though POSIX does not list it.
 */
bool zero_lost_pages(uintptr_t addr)
{
	uintptr_t page = page_bytes;
	for (slot &s : slots) {
		if (!s.in_use.load(std::memory_order_acquire))
			continue;
		uintptr_t base = s.base.load(std::memory_order_relaxed);
		size_t bytes = s.bytes.load(std::memory_order_relaxed);
		if (addr < base || addr - base >= bytes)
			continue;
		uintptr_t from = addr & ~(page - 1);
		void *zeros = mmap(reinterpret_cast<void *>(from), base + bytes - from, PROT_READ | PROT_WRITE,
		                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		if (zeros == MAP_FAILED)
			return false;
		any_cut.store(true);
		return true;
	}
	return false;
}

void on_sigbus(int sig, siginfo_t *info, void *context)
{
	/* Only a fault of a memory access has an address; a SIGBUS sent by kill has none. */
	if (info != nullptr && info->si_code > 0 && zero_lost_pages(reinterpret_cast<uintptr_t>(info->si_addr)))
		return;
	if (previous.sa_flags & SA_SIGINFO) {
		previous.sa_sigaction(sig, info, context);
		return;
	}
	if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
		previous.sa_handler(sig);
		return;
	}
	/* As the signal would have ended the program: a fault comes again on return, a sent signal is raised again. */
	signal(sig, SIG_DFL);
	if (info == nullptr || info->si_code <= 0)
		raise(sig);
}

} // namespace

bool guard_map(void *base, size_t bytes)
{
	std::lock_guard<std::mutex> hold(guard_lock);
	if (!installed) {
		long page = sysconf(_SC_PAGESIZE);
		if (page > 0)
			page_bytes = static_cast<uintptr_t>(page);
		struct sigaction sa {};
		sa.sa_sigaction = on_sigbus;
		sa.sa_flags = SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		if (sigaction(SIGBUS, &sa, &previous) != 0)
			return false;
		installed = true;
	}
	for (slot &s : slots)
		if (!s.in_use.load(std::memory_order_relaxed)) {
			s.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
			s.bytes.store(bytes, std::memory_order_relaxed);
			s.in_use.store(true, std::memory_order_release);
			return true;
		}
	return false;
}

void guard_watch(void *base, int watch)
{
	std::lock_guard<std::mutex> hold(guard_lock);
	for (slot &s : slots)
		if (s.in_use.load(std::memory_order_relaxed) &&
		    s.base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base)) {
			s.watch = watch;
			return;
		}
	in_release(watch);
}

void unguard_map(void *base)
{
	std::lock_guard<std::mutex> hold(guard_lock);
	bool any = false;
	for (slot &s : slots) {
		if (s.in_use.load(std::memory_order_relaxed) &&
		    s.base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base)) {
			s.in_use.store(false, std::memory_order_release);
			in_release(s.watch);
			s.watch = -1;
		}
		any = any || s.in_use.load(std::memory_order_relaxed);
	}
	/*
	 * With no mapping left to guard, the program gets its own handler back,
	 * unless it has put another in place of the guard's meanwhile.
	 */
	struct sigaction now;
	if (!any && installed && sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
	    now.sa_sigaction == on_sigbus && sigaction(SIGBUS, &previous, nullptr) == 0)
		installed = false;
}

bool guard_any_cut()
{
	return any_cut.load();
}
