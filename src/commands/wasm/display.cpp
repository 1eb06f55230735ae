// The display and key input functions of the module tarnwick: one display opened by one process
// at a time, whole frames presented, and key events the host queued polled without waiting.
#include "commands/wasm/posix.h"
#include "kernel/display.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

namespace tw::wasm {

using namespace errno_value;

namespace {

constexpr std::int32_t kInProgress = 10;

std::int32_t display_error_errno(DisplayError e) {
    switch (e) {
    case DisplayError::InvalidArgument: return kInval;
    case DisplayError::BadHandle: return kBadf;
    case DisplayError::Busy: return kInProgress;
    case DisplayError::QueueFull:
    case DisplayError::Exhausted: return kNospc;
    }
    return kInval;
}

// One present: the frame's bytes copied out of guest memory under a memory reservation of the
// same size, then handed to the device.
std::int32_t present(HostCall& call) {
    const std::uint32_t handle = call.u32(0), pixels = call.u32(1), length = call.u32(2), stride = call.u32(3);
    {
        auto borrow = call.borrow();
        const DisplayDevice& display = borrow.machine().display;
        if (!display.frame) return kBadf;
        if (length != display.frame->size()) return kInval;
    }
    auto mem = call.memory();
    if (!mem) return kFault;
    {
        auto borrow = call.borrow();
        if (!borrow.machine().meter.charge_memory(length)) return kNospc;
    }
    Bytes frame;
    std::int32_t result = kSuccess;
    if (!mem->read(pixels, length, frame)) {
        result = kFault;
    }
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    if (result == kSuccess) {
        SyscallContext sys(m);
        if (auto r = sys.display_present(handle, frame, stride); !r) result = display_error_errno(r.error());
    }
    m.meter.release_memory(length);
    return result;
}

// The yielding form keeps the outcome of its present between its two runs.
struct PresentState final : HostCallState {};

}  // namespace

std::int32_t own_display_open(HostCall& call) {
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    auto handle = sys.display_open(call.u32(0), call.u32(1), call.u32(2));
    if (!handle) return call.ret(-display_error_errno(handle.error()));
    return call.ret(static_cast<std::int32_t>(*handle));
}

std::int32_t own_display_present(HostCall& call) { return call.ret(present(call)); }

std::int32_t own_display_present_yielding(HostCall& call) {
    if (call.state() != nullptr) return call.ret(kSuccess);
    const std::int32_t result = present(call);
    if (result != kSuccess) return call.ret(result);
    call.set_state(new PresentState);
    return call.yield_now();
}

std::int32_t own_input_poll_key(HostCall& call) {
    const std::uint32_t handle = call.u32(0), pointer = call.u32(1);
    auto mem = call.memory();
    if (!mem || !mem->check_range(pointer, 8)) return call.ret(kFault);
    KeyEvent event;
    {
        auto borrow = call.borrow();
        SyscallContext sys(borrow.machine());
        auto polled = sys.input_poll_key(handle);
        if (!polled) return call.ret(display_error_errno(polled.error()));
        if (polled->kind == 2) return call.ret(kAgain);
        event = *polled;
    }
    if (!mem->write_u32(pointer, event.code) ||
        !mem->write_u32(static_cast<std::uint64_t>(pointer) + 4, event.kind == 1 ? 1 : 0))
        return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t own_display_close(HostCall& call) {
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    auto r = sys.display_close(call.u32(0));
    return call.ret(r ? kSuccess : kBadf);
}

}  // namespace tw::wasm
