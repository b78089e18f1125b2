// Failure boundaries of the long-running tasks.
//
// Allocation can fail anywhere (a frame of hostile size, a flood), and a bug can throw
// where nothing expects it. No exception may end the process through terminate: the
// terminal would stay raw and nothing would be cleaned up. So every task runs its body
// inside runTask: an exception that escapes is logged once, counted, and reported to
// the process's failure handler, which starts the orderly shutdown and makes the
// process end with status 1 once the terminal is back and XDP is detached.
//
// Where a task can go on safely, it catches allocation failure around one item with
// dropOnAllocFailure: that item is dropped and counted, the task continues.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <string>

namespace kestrova {

// Installed once by the process before tasks start; called (possibly from several
// threads, at most once each) when a task fails.
void setTaskFailureHandler(std::function<void()> handler);
// Whether any task has failed: the process then exits with status 1.
bool anyTaskFailed();
// Messages of failed tasks, for the process to print once the terminal is back.
std::string taskFailureText();

extern std::atomic<int64_t> taskFailures;          // tasks ended by an exception
extern std::atomic<int64_t> itemsDroppedNoMemory;  // items dropped on allocation failure

void reportTaskFailure(const char* task, const char* what) noexcept;
// The same for a task that failed with a message of its own, complete as the operator
// reads it: `text` is printed as it is, on a line of its own.
void reportTaskFailureText(const std::string& text) noexcept;

template <class Body>
void runTask(const char* name, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        reportTaskFailure(name, e.what());
    } catch (...) {
        reportTaskFailure(name, "unknown exception");
    }
}

// Runs the work for one item; on allocation failure the item is dropped and counted
// and false is returned. Other exceptions pass on to the task's boundary.
template <class Work>
bool dropOnAllocFailure(Work&& work) {
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        itemsDroppedNoMemory.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
}

}  // namespace kestrova
