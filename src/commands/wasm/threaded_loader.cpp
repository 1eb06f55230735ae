// The threaded loader of side libraries: open, symbol and error of tarnwick_dylink_v3, the
// guest's dlopen, dlsym and dlerror in every thread of a threaded program, and the catch-up that
// brings a thread store level with the libraries and closure records other threads published.
//
// open is a resumable task. It may wait for the process's loader and for its initializer, which
// other threads hold (the thread then yields and retries when it is woken), and it runs guest
// code: the executable's malloc for each new library's block, then the libraries' instantiation
// and initializers in the calling store. That guest code runs as nested calls from a fiber of its
// own (ThreadedHostTask), so the loading steps stay straight-line.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/panic.h"
#include "base/sat.h"
#include "commands/wasm/threaded_dynamic.h"
#include "commands/wasm/threaded_replay.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {

constexpr std::uint32_t kWholeProgram = 0xFFFFFFFFu;
constexpr std::uint32_t kGlobalFlag = 0x100;
constexpr std::uint64_t kWaitAttemptCost = 32;
constexpr std::uint64_t kLoaderLeaseBytes = 131'072;
constexpr std::string_view kNestedLoading = "nested threaded loading is unsupported";

bool stop_reason_set(GuestStoreData& data) {
    MachineBorrow borrow(*data.poll_cell);
    return borrow.machine().meter.stop_reason().has_value();
}

bool pending_answer(std::int32_t answer) { return answer == TW_HOST_PENDING || answer == TW_HOST_CALL; }

// Applies the callback records this store has not applied yet, in publication order.
Result<void, std::string> apply_new_records(tw_hostcall* hc, GuestStoreData& data, ThreadedRegistry& registry,
                                            bool charge_when_none) {
    ThreadHost& host = *data.thread_host;
    const std::uint64_t pending = registry.callback_records.size() - host.applied_callback_records;
    if (pending == 0 && !charge_when_none) return {};
    if (!charge_cpu(data, sat_add(8, sat_mul(32, pending)))) return std::unexpected(std::string(kBudgetExhausted));
    const std::vector<CallbackRecord> records(registry.callback_records.begin() + host.applied_callback_records,
                                              registry.callback_records.end());
    for (const CallbackRecord& record : records) {
        if (auto applied = apply_callback_record(hc, data, record); !applied) return applied;
        ++host.applied_callback_records;
    }
    return {};
}

// One whole catch-up of a thread store: it waits until no other thread holds the initializer,
// then, under the publication gate, replays the libraries published since its last catch-up and
// applies the newer closure records.
class CatchUp {
public:
    // Nothing when it has completed, else the host call's answer (pending while it waits or a
    // replay runs guest code).
    std::optional<std::int32_t> step(HostCall& call) {
        GuestStoreData& data = call.data();
        ThreadHost& host = *data.thread_host;
        ThreadedRegistry* registry = threaded_registry(data);
        if (registry == nullptr) return std::nullopt;
        if (!gate_) {
            if (data.in_dynamic_init || host.catching_up) return std::nullopt;
            auto ready = await_initializer(*registry, host.thread_id);
            if (!ready) return call.trap(ready.error());
            if (!*ready) {
                if (!charge_cpu(data, kWaitAttemptCost)) return call.budget_trap();
                return call.yield_now();
            }
            if (!data.loader_ready) return std::nullopt;
            generation_ = registry->generation;
            if (generation_ == host.applied_generation) return std::nullopt;
            const std::uint64_t libraries = registry->libraries.size();
            if (!charge_cpu(data, sat_add(16, sat_mul(128, libraries)))) return call.budget_trap();
            {
                MachineBorrow borrow(*data.poll_cell);
                if (auto charged = charge_threaded_accounting(data, borrow.machine(), sat_mul(32, libraries)); !charged)
                    return call.trap(charged.error());
            }
            auto gate = begin_publication_gate(host.control->registry, host.thread_id);
            if (!gate) return call.trap(gate.error());
            gate_.emplace(std::move(*gate));
            gate_->mark_dirty();
            const std::size_t replayed = threaded_store_state(data).replayed_libraries.size();
            if (replayed < libraries) {
                std::vector<std::shared_ptr<ThreadedLibrary>> newer(registry->libraries.begin() + replayed,
                                                                    registry->libraries.end());
                task_ = std::make_unique<ThreadedHostTask>(
                    data, [newer = std::move(newer)](NestedCaller& caller) -> Result<void, std::string> {
                        for (const auto& library : newer)
                            if (auto replayed = replay_libraries_into_store(caller, library, false, false); !replayed)
                                return replayed;
                        return {};
                    });
            }
        }
        if (task_) {
            host.catching_up = true;
            const std::int32_t answer = task_->resume(call.raw());
            if (answer == TW_HOST_CALL) return answer;
            host.catching_up = false;
            if (answer == TW_HOST_TRAP) {
                gate_.reset();  // dirty: the registry is failed
                return answer;
            }
            if (const auto& error = task_->error()) return fail(call, *registry, *error);
            task_.reset();
        }
        if (auto applied = apply_new_records(call.raw(), data, *registry, true); !applied)
            return fail(call, *registry, applied.error());
        host.applied_generation = generation_;
        end_publication_gate(*gate_);
        gate_.reset();
        return std::nullopt;
    }

private:
    std::int32_t fail(HostCall& call, ThreadedRegistry& registry, std::string error) {
        mark_threaded_failed(registry, error);
        task_.reset();
        gate_.reset();
        return call.trap(error);
    }

    std::unique_ptr<ThreadedHostTask> task_;
    std::optional<InitializationGuard> gate_;
    std::uint64_t generation_ = 0;
};

// An asynchronous host call of a thread store: the catch-up before its body, the body, and the
// catch-up after it, which keeps the body's result until it is done.
struct CatchUpFrame final : ThreadHostFrame {
    enum class Phase : std::uint8_t { Entering, Running, Leaving };
    Phase phase = Phase::Entering;
    std::uint32_t runs_before = 0;
    tw_val result{};
    std::optional<CatchUp> catch_up{std::in_place};
};

}  // namespace

std::optional<std::int32_t> catch_up_thread_store(HostCall& call) {
    GuestStoreData& data = call.data();
    ThreadedRegistry* registry = threaded_registry(data);
    if (registry == nullptr) return std::nullopt;
    ThreadHost& host = *data.thread_host;
    if (data.in_dynamic_init || !data.loader_ready || host.catching_up) return std::nullopt;
    if (registry->failed) return call.trap(registry->failure_message.value_or("prior threaded dynamic initialization failed"));
    // Without suspending it cannot wait for the initializer nor replay libraries: the next
    // catch-up of a suspending call does both.
    if (registry->initializer && *registry->initializer != host.thread_id) return std::nullopt;
    if (registry->generation == host.applied_generation) return std::nullopt;
    if (auto applied = apply_new_records(call.raw(), data, *registry, false); !applied) {
        mark_threaded_failed(*registry, applied.error());
        return call.trap(applied.error());
    }
    if (threaded_store_state(data).replayed_libraries.size() >= registry->libraries.size())
        host.applied_generation = registry->generation;
    return std::nullopt;
}

std::int32_t run_thread_host_call(HostCall& call, HostFunction function) {
    // Only the stores of threaded dynamic-loading programs have anything to catch up with.
    if (threaded_registry(call.data()) == nullptr) return function(call);
    auto& frames = call.data().thread_host->frames;
    const std::uint32_t polls = tw_hostcall_poll_count(call.raw());
    if (polls == 1) {
        // A store runs at most 8 nested fibers, so its host calls nest no deeper than this.
        if (frames.size() >= 64) panic("thread host call nesting");
        frames.push_back(std::make_unique<CatchUpFrame>());
    }
    if (frames.empty()) panic("thread host call frame");
    const std::size_t depth = frames.size();
    auto& frame = static_cast<CatchUpFrame&>(*frames.back());
    const auto finish = [&](std::int32_t answer) {
        if (frames.size() == depth) frames.pop_back();
        return answer;
    };
    try {
        if (frame.phase == CatchUpFrame::Phase::Entering) {
            if (auto answer = frame.catch_up->step(call)) return pending_answer(*answer) ? *answer : finish(*answer);
            frame.phase = CatchUpFrame::Phase::Running;
            frame.runs_before = polls - 1;
        }
        if (frame.phase == CatchUpFrame::Phase::Running) {
            call.set_runs_before(frame.runs_before);
            const std::int32_t answer = function(call);
            if (pending_answer(answer)) return answer;
            if (answer != TW_HOST_READY) return finish(answer);
            frame.result = call.result();
            frame.phase = CatchUpFrame::Phase::Leaving;
            frame.catch_up.emplace();
        }
        if (auto answer = frame.catch_up->step(call)) return pending_answer(*answer) ? *answer : finish(*answer);
        call.set_result(frame.result);
        return finish(TW_HOST_READY);
    } catch (...) {
        finish(TW_HOST_TRAP);
        throw;
    }
}

namespace {

// ---- open ----

// The loader error conversion of open: the failure ends the guest when the process's loader has
// failed, a budget ran out or the fuel is spent; otherwise it becomes the pending loader error and
// open returns 0.
std::int32_t open_failure(HostCall& call, ThreadedRegistry& registry, const std::string& message) {
    if (registry.failed) {
        mark_threaded_failed(registry, message);
        return call.trap(message);
    }
    if (stop_reason_set(call.data()) || tw_hostcall_fuel(call.raw()) == 0) return call.trap(message);
    call.data().pending_loader_error = threaded_loader_error_text({message});
    return call.ret(0);
}

// One open in progress, from the loader's acquisition to the publication of the new libraries.
class DlopenTask final : public HostCallState {
public:
    DlopenTask(GuestStoreData& data, std::string path, std::uint32_t flags)
        : data_(data), host_(*data.thread_host), registry_(host_.control->registry), path_(std::move(path)),
          flags_(flags) {
        data_.in_loader = true;
    }
    ~DlopenTask() override {
        release();
        data_.in_loader = false;
    }
    DlopenTask(const DlopenTask&) = delete;
    DlopenTask& operator=(const DlopenTask&) = delete;

    // The task's answer for this run of the host call.
    std::int32_t run(HostCall& call) {
        switch (phase_) {
        case Phase::Acquiring: {
            if (!charge_cpu(data_, kWaitAttemptCost)) return failure(call, std::string(kBudgetExhausted));
            auto lease = acquire_threaded_loader(registry_, host_.thread_id);
            if (!lease) return failure(call, lease.error());
            if (!lease->has_value()) return call.yield_now();
            lease_.emplace(std::move(**lease));
            handle_mark_ = tw_hostcall_handle_mark(call.raw());
            Result<WalkEntry, std::string> root = std::unexpected(std::string());
            {
                MachineBorrow borrow(*data_.poll_cell);
                Machine& m = borrow.machine();
                if (auto charged = charge_threaded_accounting(data_, m, kLoaderLeaseBytes); !charged)
                    return failure(call, charged.error());
                root = load_threaded_dependencies(walk_, m, data_.charge_counter, m.states.active().cwd, path_,
                                                  *registry_);
            }
            if (!root) return failure(call, root.error());
            if (root->published) {
                if ((flags_ & kGlobalFlag) != 0)
                    if (auto global = mark_threaded_global(*registry_, root->value); !global)
                        return failure(call, global.error());
                return success(call, root->value);
            }
            root_ = root->value;
            first_new_ = static_cast<std::uint32_t>(registry_->libraries.size() + 1);
            task_ = std::make_unique<ThreadedHostTask>(data_, [this](NestedCaller& caller) { return place_all(caller); });
            phase_ = Phase::Placing;
            [[fallthrough]];
        }
        case Phase::Placing: {
            const std::int32_t answer = task_->resume(call.raw());
            if (answer == TW_HOST_CALL) return answer;
            if (answer == TW_HOST_TRAP) return ended(call);
            if (const auto& error = task_->error()) return failure(call, *error);
            task_.reset();
            phase_ = Phase::AwaitingInitializer;
            [[fallthrough]];
        }
        case Phase::AwaitingInitializer: {
            auto ready = await_initializer(*registry_, host_.thread_id);
            if (!ready) return failure(call, ready.error());
            if (!*ready) {
                if (!charge_cpu(data_, kWaitAttemptCost)) return failure(call, std::string(kBudgetExhausted));
                return call.yield_now();
            }
            auto guard = begin_initialization(registry_, host_.thread_id, placed_.size());
            if (!guard) return failure(call, guard.error());
            guard_.emplace(std::move(*guard));
            guard_->mark_dirty();
            task_ = std::make_unique<ThreadedHostTask>(data_, [this](NestedCaller& caller) -> Result<void, std::string> {
                for (const auto& library : placed_)
                    if (auto replayed = replay_libraries_into_store(caller, library, true, false); !replayed)
                        return replayed;
                return {};
            });
            phase_ = Phase::Initializing;
            [[fallthrough]];
        }
        case Phase::Initializing: {
            const std::int32_t answer = task_->resume(call.raw());
            if (answer == TW_HOST_CALL) return answer;
            if (answer == TW_HOST_TRAP) return ended(call);
            if (const auto& error = task_->error()) return failure(call, *error);
            task_.reset();
            auto handles = publish_threaded_libraries(*guard_, placed_);
            if (!handles) return failure(call, handles.error());
            // This store holds the batch already; it skips the publication in its next catch-up
            // unless closure records it has not applied came in meanwhile.
            if (host_.applied_callback_records == registry_->callback_records.size())
                host_.applied_generation = registry_->generation;
            return success(call, first_new_ + root_);
        }
        case Phase::Done: break;
        }
        panic("threaded open polled after it finished");
    }

private:
    enum class Phase : std::uint8_t { Acquiring, Placing, AwaitingInitializer, Initializing, Done };

    // Places every new library of the walk in load order: the executable's malloc gives its
    // block of the shared memory.
    Result<void, std::string> place_all(NestedCaller& caller) {
        const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
        for (const WalkLibrary& walked : walk_.libraries) {
            auto request = threaded_placement_request(walked.library);
            if (!request) return std::unexpected(request.error());
            tw_hostcall* hc = caller.hostcall();
            if (!tw_hostcall_has_main_instance(hc)) return fail("threaded main unavailable");
            const std::int64_t malloc_fn = tw_hostcall_instance_export(hc, -1, "malloc");
            if (malloc_fn < 0 || items::info(hc, malloc_fn).kind != TW_EXTERN_FUNC)
                return fail("failed to find function export `malloc`");
            const std::string i32(1, static_cast<char>(TW_I32));
            if (!items::func_has_type(hc, malloc_fn, i32, i32))
                return fail("type mismatch with parameters of function export `malloc`");
            const tw_val size{TW_I32, request->size};
            auto allocated = caller.call(malloc_fn, std::span<const tw_val>(&size, 1), 1);
            if (!allocated) return std::unexpected(allocated.error());
            const auto address = static_cast<std::uint32_t>((*allocated)[0].bits);
            MachineBorrow borrow(*data_.poll_cell);
            GuestMemory shared = host_.control->memory();
            auto placed = place_threaded_library(borrow.machine(), shared, *registry_, walked, *request, address,
                                                 first_new_, (flags_ & kGlobalFlag) != 0);
            if (!placed) return std::unexpected(placed.error());
            placed_.push_back(std::move(*placed));
        }
        return {};
    }

    // Drops what the open holds, in the order the loader needs: the running guest work, the
    // unpublished batch (failing the registry once its initialization began), the walk, and the
    // loader itself.
    void release() {
        task_.reset();
        guard_.reset();
        walk_ = DependencyWalk{};
        lease_.reset();
    }

    void finish_run(HostCall& call) {
        phase_ = Phase::Done;
        release();
        if (handle_mark_) tw_hostcall_handle_truncate(call.raw(), *handle_mark_);
    }
    std::int32_t success(HostCall& call, std::uint32_t handle) {
        finish_run(call);
        return call.ret(static_cast<std::int32_t>(handle));
    }
    std::int32_t failure(HostCall& call, std::string message) {
        finish_run(call);
        return open_failure(call, *registry_, message);
    }
    // A nested call ended the guest (an exit or a spent budget): its error stays pending.
    std::int32_t ended(HostCall& call) {
        finish_run(call);
        return TW_HOST_TRAP;
    }

    GuestStoreData& data_;
    ThreadHost& host_;
    std::shared_ptr<ThreadedRegistry> registry_;
    std::string path_;
    std::uint32_t flags_;
    Phase phase_ = Phase::Acquiring;
    std::optional<std::size_t> handle_mark_;
    std::optional<LoaderLease> lease_;
    DependencyWalk walk_;
    std::uint32_t root_ = 0;
    std::uint32_t first_new_ = 0;
    std::vector<std::shared_ptr<ThreadedLibrary>> placed_;
    std::optional<InitializationGuard> guard_;
    std::unique_ptr<ThreadedHostTask> task_;
};

std::int32_t threaded_open(HostCall& call) {
    GuestStoreData& data = call.data();
    if (data.thread_host == nullptr) panic("threaded loader outside a thread store");
    if (auto* task = dynamic_cast<DlopenTask*>(call.state())) {
        const std::int32_t answer = task->run(call);
        if (!pending_answer(answer)) {
            call.set_state(nullptr);
            delete task;
        }
        return answer;
    }
    const std::uint32_t pointer = call.u32(0), length = call.u32(1), flags = call.u32(2);
    const auto& registry = data.thread_host->control->registry;
    std::optional<GuestMemory> memory = call.memory();
    Result<std::string, std::string> path = std::unexpected(std::string());
    {
        MachineBorrow borrow(*data.poll_cell);
        Machine& m = borrow.machine();
        if (auto charged = charge_threaded_loader_base(data, m); !charged) return call.trap(charged.error());
        if (pointer == 0 && length == 0) {
            if (threaded_dlopen_flags_valid(flags)) return call.ret(static_cast<std::int32_t>(kWholeProgram));
            data.pending_loader_error = "unsupported dlopen flags";
            return call.ret(0);
        }
        path = read_loader_string(data, m, memory ? &*memory : nullptr, pointer, length);
    }
    if (!path) return call.trap(path.error());
    if (data.in_loader || data.in_dynamic_init) return call.trap(kNestedLoading);
    if (!threaded_dlopen_flags_valid(flags)) return open_failure(call, *registry, "unsupported dlopen flags");
    if (!data.loader_ready)
        return open_failure(call, *registry, "threaded loader reentry before readiness is unsupported");
    auto* task = new DlopenTask(data, std::move(*path), flags);
    call.set_state(task);
    const std::int32_t answer = task->run(call);
    if (!pending_answer(answer)) {
        call.set_state(nullptr);
        delete task;
    }
    return answer;
}

// ---- symbol and error ----

std::int32_t symbol_failure(HostCall& call, const std::string& message) {
    if (stop_reason_set(call.data())) return call.trap(message);
    call.data().pending_loader_error = threaded_loader_error_text({message});
    return call.ret(0);
}

std::int32_t threaded_symbol(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::uint32_t handle = call.u32(0), pointer = call.u32(1), length = call.u32(2);
    std::optional<GuestMemory> memory = call.memory();
    Result<std::string, std::string> name = std::unexpected(std::string());
    {
        MachineBorrow borrow(*data.poll_cell);
        name = read_loader_string(data, borrow.machine(), memory ? &*memory : nullptr, pointer, length);
    }
    if (!name) return call.trap(name.error());
    if (!charge_cpu(data, sat_add(name->size(), 8192))) return symbol_failure(call, std::string(kBudgetExhausted));
    tw_hostcall* hc = call.raw();
    const std::size_t mark = tw_hostcall_handle_mark(hc);
    const auto answer = [&]() -> Result<std::uint32_t, std::string> {
        Result<std::optional<ResolvedSymbol>, std::string> found = std::nullopt;
        if (handle == 0 || handle == kWholeProgram)
            found = resolve_threaded_symbol(hc, data, *name, {});
        else if (handle > kMaxThreadedLibraries)
            return std::unexpected(std::string("invalid threaded dependency handle"));
        else
            found = search_dependency_scope(hc, data, *name, std::span<const std::uint32_t>(&handle, 1));
        if (!found) return std::unexpected(found.error());
        if (!found->has_value()) return std::unexpected(fmt::format("missing dynamic symbol: {}", *name));
        return symbol_got_value(hc, **found);
    }();
    tw_hostcall_handle_truncate(hc, mark);
    if (!answer) return symbol_failure(call, answer.error());
    return call.ret(static_cast<std::int32_t>(*answer));
}

std::int32_t threaded_error(HostCall& call) {
    GuestStoreData& data = call.data();
    std::optional<GuestMemory> memory = call.memory();
    Result<std::uint32_t, std::string> written = 0u;
    {
        MachineBorrow borrow(*data.poll_cell);
        written = take_threaded_loader_error(data, borrow.machine(), memory ? &*memory : nullptr, call.u32(0),
                                             call.u32(1));
    }
    if (!written) return call.trap(written.error());
    return call.ret(static_cast<std::int32_t>(*written));
}

}  // namespace

void register_threaded_loader_functions(tw_linker* table) {
    define_host_function(table, "tarnwick_dylink_v3", "open", "iii", "i", true, threaded_open,
                         "threaded loader open signature");
    define_host_function(table, "tarnwick_dylink_v3", "symbol", "iii", "i", false, threaded_symbol,
                         "threaded loader symbol signature");
    define_host_function(table, "tarnwick_dylink_v3", "error", "ii", "i", false, threaded_error,
                         "threaded loader error signature");
}

}  // namespace tw::wasm
