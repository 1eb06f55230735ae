// Replay of published libraries into a thread store, threaded symbol resolution and the stubs
// that stand in for imports without a target yet.
#include "commands/wasm/threaded_replay.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <exception>

#include "commands/wasm/dynamic.h"
#include "commands/wasm/threaded_dynamic.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {
namespace ctx = boost::context;
constexpr std::size_t kTaskStack = 256 * 1024;
constexpr std::string_view kNotBuilt = "threaded library replay is not available";
}  // namespace

// ---- host calls with nested guest calls ----

struct ThreadedHostTask::Fiber {
    ctx::fiber fiber;
    ctx::fiber back;
    std::exception_ptr fault;
};

ThreadedHostTask::ThreadedHostTask(GuestStoreData& data, Work work)
    : data_(data), work_(std::move(work)), fiber_(std::make_unique<Fiber>()) {}

ThreadedHostTask::~ThreadedHostTask() = default;

std::int32_t ThreadedHostTask::resume(tw_hostcall* hc) {
    hc_ = hc;
    if (!fiber_->fiber && !finished_) {
        fiber_->fiber = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(kTaskStack),
                                   [this](ctx::fiber&& back) {
                                       fiber_->back = std::move(back);
                                       try {
                                           auto r = work_(*this);
                                           if (!r) error_ = std::move(r.error());
                                       } catch (const ctx::detail::forced_unwind&) {
                                           throw;
                                       } catch (...) {
                                           fiber_->fault = std::current_exception();
                                       }
                                       finished_ = true;
                                       return std::move(fiber_->back);
                                   });
    }
    fiber_->fiber = std::move(fiber_->fiber).resume();
    if (fiber_->fault) std::rethrow_exception(std::exchange(fiber_->fault, nullptr));
    if (!finished_) return TW_HOST_CALL;
    return error_ && frame_trap_ ? TW_HOST_TRAP : TW_HOST_READY;
}

std::string ThreadedHostTask::nested_error() {
    tw_error* text = nullptr;
    std::int32_t status = 0;
    bool fatal = tw_hostcall_trap_info(hc_, &text, &status) == 1;
    std::string message = take_error(text);
    if (!fatal) fatal = tw_hostcall_fuel(hc_) == 0;
    if (!fatal) {
        MachineBorrow borrow(*data_.poll_cell);
        fatal = borrow.machine().meter.stop_reason().has_value();
    }
    if (fatal)
        frame_trap_ = true;
    else
        tw_hostcall_clear_trap(hc_);
    return message;
}

Result<std::vector<tw_val>, std::string> ThreadedHostTask::call(std::int64_t func, std::span<const tw_val> args,
                                                                std::size_t nresults) {
    auto guard = enter_nested(data_);
    if (!guard) return std::unexpected(guard.error());
    if (tw_hostcall_request_extern_call(hc_, func, args.data(), args.size()) != TW_HOST_CALL)
        return std::unexpected(nested_error());
    fiber_->back = std::move(fiber_->back).resume();
    std::vector<tw_val> out(std::max<std::size_t>(nresults, 1));
    if (tw_hostcall_nested_result(hc_, out.data(), nresults) != 1) return std::unexpected(nested_error());
    out.resize(nresults);
    return out;
}

Result<std::int64_t, std::string> ThreadedHostTask::instantiate(const tw_module* module,
                                                                std::span<const std::int64_t> imports) {
    auto guard = enter_nested(data_);
    if (!guard) return std::unexpected(guard.error());
    if (tw_hostcall_request_instantiate(hc_, module, imports.data(), imports.size()) != TW_HOST_CALL)
        return std::unexpected(nested_error());
    fiber_->back = std::move(fiber_->back).resume();
    tw_val none[1];
    if (tw_hostcall_nested_result(hc_, none, 0) != 1) return std::unexpected(nested_error());
    return tw_hostcall_nested_instance(hc_);
}

ThreadedStoreState& threaded_store_state(GuestStoreData& data) {
    if (!data.threaded_store) data.threaded_store = std::make_shared<ThreadedStoreState>();
    return *data.threaded_store;
}

bool is_runtime_symbol_name(std::string_view name) {
    return name.starts_with("__cxa_") || name.starts_with("_Unwind_") || name == "__cpp_exception" ||
           name == "__c_longjmp" || name == "__wasm_lpad_context";
}

Result<void, std::string> replay_libraries_into_store(NestedCaller&, const std::shared_ptr<ThreadedLibrary>&, bool,
                                                      bool) {
    return std::unexpected(std::string(kNotBuilt));
}

Result<std::optional<ResolvedSymbol>, std::string> resolve_threaded_symbol(tw_hostcall*, GuestStoreData&,
                                                                          std::string_view,
                                                                          std::span<const std::uint32_t>) {
    return std::unexpected(std::string(kNotBuilt));
}

}  // namespace tw::wasm
