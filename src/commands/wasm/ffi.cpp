// The foreign-function interface of a guest: closures placed in its function table that call a
// guest dispatcher back, and invoke, which calls any table entry with a signature given at run
// time. Every guest call made here runs on a nested fiber of the calling store.
#include <algorithm>
#include <cstring>

#include "base/sat.h"
#include "commands/wasm/dynamic.h"
#include "commands/wasm/threaded_dynamic.h"
#include "commands/wasm/threaded_replay.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {

using errno_value::kFault;
using errno_value::kInval;
using errno_value::kNospc;

constexpr std::uint32_t kMaxFfiParams = 16;
// The memory charged for one table slot. It is given back when growing the table fails in
// add_table_slot, but not by ffi_closure_release, which leaves the slot in the table.
constexpr std::uint64_t kSlotBytes = 4096;

// A tag 1..4 (i32, i64, f32, f64) as a value kind.
std::uint8_t tag_kind(std::uint8_t tag) { return static_cast<std::uint8_t>(tag - 1); }

// Turns a tag string into the kind string the runtime takes: the tags 1, 4 become the kinds 0, 3.
// The tags must already be within 1..4, since a 0 would wrap to 255.
std::string kinds_of_tags(std::string_view tags) {
    std::string out;
    for (char t : tags) out.push_back(static_cast<char>(tag_kind(static_cast<std::uint8_t>(t))));
    return out;
}

// An untyped dispatcher takes the context and the callback's one argument. A typed one takes the
// context, the address of the argument frame and the address of the result slot. Both return an
// i32: the untyped one its result, the typed one a status.
const std::string kDispatcherUntyped{char(TW_I32), char(TW_I32)};
const std::string kDispatcherTyped{char(TW_I32), char(TW_I32), char(TW_I32)};
const std::string kI32Result{char(TW_I32)};

bool charge_work(HostCall& call, std::uint64_t units) { return call.borrow().machine().meter.charge_cpu(units); }

// Releases the handles a host call took when it ends, however it ends.
class HandleScope {
public:
    // Handles obtained after the mark end with the scope, so none of them may be kept in a call
    // state for the next entry of the same host call.
    explicit HandleScope(tw_hostcall* hc) : hc_(hc), mark_(tw_hostcall_handle_mark(hc)) {}
    ~HandleScope() { tw_hostcall_handle_truncate(hc_, mark_); }
    HandleScope(const HandleScope&) = delete;
    HandleScope& operator=(const HandleScope&) = delete;

private:
    tw_hostcall* hc_;
    std::size_t mark_;
};

// The main instance's function table (-1 without one or when its size passes 32 bits).
std::int64_t function_table(tw_hostcall* hc) {
    const std::int64_t t = items::main_export(hc, "__indirect_function_table", TW_EXTERN_TABLE);
    if (t < 0) return -1;
    const tw_extern_info i = items::info(hc, t);
    if (!i.funcref || i.size > UINT32_MAX) return -1;
    return t;
}

// The dispatcher at `index`, with the required type, or -1.
std::int64_t checked_dispatcher(tw_hostcall* hc, std::int64_t table, std::uint32_t index, const std::string& params) {
    const std::int64_t f = tw_hostcall_table_get(hc, table, index);
    if (f < 0 || !items::func_has_type(hc, f, params, kI32Result)) return -1;
    return f;
}

// The sum is taken in 64 bits: an index of 0xFFFFFFFE plus 4 would wrap to 2 in 32 bits and pass.
// The closure functions test this before they take a slot, so a bad address costs the guest no
// table entry.
bool out_index_ok(HostCall& call, std::uint32_t out_index) {
    auto mem = call.memory();
    return mem && std::uint64_t{out_index} + 4 <= mem->len();
}

// The tags of a signature: EINVAL for a count above 16, a result tag above 4 or a tag outside
// 1..4, EFAULT when they cannot be read.
Result<std::string, std::int32_t> read_signature(HostCall& call, std::uint32_t tags, std::uint32_t count,
                                                 std::uint32_t result_tag) {
    if (count > kMaxFfiParams || result_tag > 4) return std::unexpected(kInval);
    auto mem = call.memory();
    if (!mem) return std::unexpected(kFault);
    Bytes out;
    if (!mem->read(tags, count, out)) return std::unexpected(kFault);
    // A byte of 128 or more is refused whether char is signed or not: it reads either as negative
    // or as above 4.
    for (char c : out)
        if (c < 1 || c > 4) return std::unexpected(kInval);
    return out;
}

// Undoes the charge add_table_slot made before a failed growth, in each of the three places that
// count it. The subtractions are clamped because the counters are unsigned: with 1000 bytes
// counted, 1000 are taken off and the counter stops at 0 instead of wrapping.
void refund_dynamic_loading_slot(HostCall& call) {
    GuestStoreData& data = call.data();
    DynamicState& d = dynamic_state(data);
    d.loading_bytes -= std::min(d.loading_bytes, kSlotBytes);
    data.charge_counter->fetch_sub(std::min(kSlotBytes, data.charge_counter->load()));
    call.borrow().machine().meter.release_memory(kSlotBytes);
}

// Adds one table slot holding null: its index, or an errno / trap answer.
struct SlotOutcome {
    // Set on success. When it is empty, `answer` is what the host function returns as it stands.
    std::optional<std::uint32_t> index;
    std::int32_t answer = 0;
};
SlotOutcome add_table_slot(HostCall& call, std::int64_t table) {
    SlotOutcome out;
    if (auto r = charge_dynamic_loading_memory(call.data(), kSlotBytes); !r) {
        out.answer = call.trap(r.error());
        return out;
    }
    // The growth returns the old size, which is the index of the new slot: a table of 40 entries
    // becomes 41 long and the slot is 40. The last argument, -1, fills it with null.
    const std::int64_t old = tw_hostcall_table_grow(call.raw(), table, 1, -1);
    if (old < 0) {
        refund_dynamic_loading_slot(call);
        // A refused growth has two causes to tell apart: a meter that has stopped ends the guest
        // with a budget trap, while a table that merely cannot grow is reported to the guest as
        // ENOSPC.
        out.answer = call.borrow().machine().meter.stop_reason() ? call.budget_trap() : call.ret(kNospc);
        return out;
    }
    out.index = static_cast<std::uint32_t>(old);
    return out;
}

// ---- the C stack a typed callback places its frame on ----

struct FfiCallbackStack {
    // `stack_pointer` is an item handle of the global, not its value, and is good only while the
    // caller's HandleScope lasts. `floor` and `ceiling` are guest addresses.
    std::int64_t stack_pointer = -1;
    std::uint32_t floor = 0;
    std::uint32_t ceiling = 0;
};

// Checks the three stack globals the guest must export: a mutable __stack_pointer and immutable
// __stack_low and __stack_high, all i32. Despite its name it changes nothing in the guest.
// typed_callback calls it for the bounds of its frame; the typed alloc and define functions call
// it as a test and answer EINVAL when it fails.
Result<FfiCallbackStack, std::string> enter_ffi_callback_stack(tw_hostcall* hc) {
    const auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
    if (!tw_hostcall_has_main_instance(hc)) return fail("FFI callback runtime vanished");
    FfiCallbackStack s;
    s.stack_pointer = items::main_export(hc, "__stack_pointer", TW_EXTERN_GLOBAL);
    if (s.stack_pointer < 0) return fail("FFI callback stack is unavailable");
    const std::int64_t low = items::main_export(hc, "__stack_low", TW_EXTERN_GLOBAL);
    if (low < 0) return fail("FFI callback stack floor is unavailable");
    const std::int64_t high = items::main_export(hc, "__stack_high", TW_EXTERN_GLOBAL);
    if (high < 0) return fail("FFI callback stack ceiling is unavailable");
    if (!items::info(hc, s.stack_pointer).mutable_ || items::info(hc, low).mutable_ || items::info(hc, high).mutable_)
        return fail("FFI callback stack contract is invalid");
    tw_val v{};
    // The floor lies 64 bytes above the linker's low end, so a __stack_low of 1024 gives 1088. A
    // floor that would not fit in 32 bits is refused before the narrowing below.
    if (!tw_hostcall_global_get(hc, low, &v) || v.kind != TW_I32 || v.bits + 64 > UINT32_MAX)
        return fail("FFI callback stack floor is invalid");
    s.floor = static_cast<std::uint32_t>(v.bits + 64);
    if (!tw_hostcall_global_get(hc, high, &v) || v.kind != TW_I32 || v.bits <= s.floor)
        return fail("FFI callback stack ceiling is invalid");
    s.ceiling = static_cast<std::uint32_t>(v.bits);
    if (!tw_hostcall_global_get(hc, s.stack_pointer, &v) || v.kind != TW_I32)
        return fail("FFI callback stack pointer is invalid");
    return s;
}

// ---- closures ----

struct ClosureEnv {
    // Shared with the closure's bookkeeping entry, so clearing `live` there also reaches a
    // callback the guest still holds.
    std::shared_ptr<FfiClosureState> state;
    // A table index, not a function: the callback looks it up and checks its type again at each
    // call.
    std::uint32_t dispatcher = 0;
    std::uint32_t context = 0;
    bool typed = false;
    std::string tags;  // parameter tags of a typed closure
    std::uint8_t result_tag = 0;
};

// What a callback keeps while its dispatcher runs.
struct CallbackState : HostCallState {
    // Taken just before the nested call is requested and held until this state is deleted, so it
    // spans the whole run of the dispatcher.
    std::optional<NestedFiberGuard> guard;
    // The stack pointer before the callback's frame was placed, and the guest address of the
    // frame's last slot. Only typed_callback sets these two.
    std::uint32_t saved_sp = 0;
    std::uint32_t result_slot = 0;
};

Result<ThreadedRegistry*, std::int32_t> ffi_threaded_precondition(HostCall& call);

// Runs in two entries of the same host call. The first finds no CallbackState, checks the closure,
// attaches a state and requests the dispatcher; the second finds that state and passes the
// dispatcher's result on as its own.
std::int32_t untyped_callback(HostCall& call, const ClosureEnv& env, const tw_val* args) {
    tw_hostcall* hc = call.raw();
    if (auto* st = dynamic_cast<CallbackState*>(call.state())) {
        tw_val out{};
        // On this and the other trap paths the state stays attached to the call;
        // drop_callback_state is what the runtime was given to delete it.
        if (tw_hostcall_nested_result(hc, &out, 1) != 1) return TW_HOST_TRAP;
        if (out.kind != TW_I32) return call.trap("FFI callback result type changed");
        // Detached before it is deleted, or the call would keep a dangling pointer that
        // drop_callback_state could delete a second time.
        call.set_state(nullptr);
        delete st;
        return call.ret(static_cast<std::int32_t>(out.bits));
    }
    if (args[0].kind != TW_I32) return call.trap("FFI callback argument type changed");
    // In a thread store the callback first catches up: a release published by another thread
    // refuses it here.
    if (auto threaded = ffi_threaded_precondition(call); !threaded) return threaded.error();
    if (!env.state->live) return call.trap("released FFI callback");
    if (!charge_work(call, 8)) return call.budget_trap();
    HandleScope handles(hc);
    auto* st = new CallbackState;
    call.set_state(st);
    if (!tw_hostcall_has_main_instance(hc)) return call.trap("FFI callback runtime vanished");
    const std::int64_t table = items::main_export(hc, "__indirect_function_table", TW_EXTERN_TABLE);
    if (table < 0) return call.trap("FFI callback table vanished");
    // The guest can rewrite its table between allocation and call, so both the entry and its
    // signature are checked again here.
    const std::int64_t f = tw_hostcall_table_get(hc, table, env.dispatcher);
    if (f < 0) return call.trap("FFI callback dispatcher vanished");
    if (!items::func_has_type(hc, f, kDispatcherUntyped, kI32Result))
        return call.trap("FFI callback dispatcher signature changed");
    auto guard = enter_nested(call.data());
    if (!guard) return call.trap(guard.error());
    st->guard.emplace(std::move(*guard));
    const tw_val a[2] = {{TW_I32, env.context}, args[0]};
    return tw_hostcall_request_extern_call(hc, f, a, 2);
}

// Same two entries as untyped_callback, but the arguments travel through guest memory. The first
// entry lowers the stack pointer and writes a frame of one 8-byte slot per parameter plus one for
// the result; the second puts the stack pointer back and reads the result slot. With two
// parameters and a stack pointer of 5008 the frame is 24 bytes: 4984 rounds down to 4976, the
// arguments lie at 4976 and 4984, and the result slot is 4992.
std::int32_t typed_callback(HostCall& call, const ClosureEnv& env, const tw_val* args, std::size_t nargs) {
    tw_hostcall* hc = call.raw();
    if (auto* st = dynamic_cast<CallbackState*>(call.state())) {
        tw_val out{};
        const std::int32_t r = tw_hostcall_nested_result(hc, &out, 1);
        HandleScope handles(hc);
        const std::int64_t stack_pointer = items::main_export(hc, "__stack_pointer", TW_EXTERN_GLOBAL);
        // Restored before the outcome is looked at, so a dispatcher that trapped or reported
        // failure does not leave the stack pointer lowered.
        if (!tw_hostcall_global_set(hc, stack_pointer, tw_val{TW_I32, st->saved_sp}))
            return call.trap("FFI callback stack pointer is invalid");
        if (r != 1) return TW_HOST_TRAP;
        // The returned i32 is a status with 0 for success; the callback's value itself comes from
        // the result slot.
        if (out.kind != TW_I32 || out.bits != 0) return call.trap("FFI callback dispatcher failed");
        if (env.result_tag != 0) {
            auto mem = call.memory();
            Bytes slot;
            if (!mem || !mem->read(st->result_slot, 8, slot)) return call.trap(kOutOfBounds);
            std::uint64_t bits = 0;
            // The slot is little-endian, so the loop goes from the highest byte down: the bytes 01
            // 02 followed by zeros give 0x0201.
            for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(slot[static_cast<std::size_t>(i)]);
            const std::uint8_t kind = tag_kind(env.result_tag);
            // For a 32-bit result the upper four bytes of the slot carry no meaning and are
            // cleared.
            if (kind == TW_I32 || kind == TW_F32) bits &= 0xFFFFFFFFULL;
            call.set_result(tw_val{kind, bits});
        }
        call.set_state(nullptr);
        delete st;
        return TW_HOST_READY;
    }
    // In a thread store the callback first catches up: a release published by another thread
    // refuses it here.
    if (auto threaded = ffi_threaded_precondition(call); !threaded) return threaded.error();
    if (!env.state->live) return call.trap("released FFI callback");
    if (!charge_work(call, nargs + 8)) return call.budget_trap();
    HandleScope handles(hc);
    auto* st = new CallbackState;
    call.set_state(st);
    if (!tw_hostcall_has_main_instance(hc)) return call.trap("FFI callback runtime vanished");
    const std::int64_t table = items::main_export(hc, "__indirect_function_table", TW_EXTERN_TABLE);
    if (table < 0) return call.trap("FFI callback table vanished");
    const std::int64_t f = tw_hostcall_table_get(hc, table, env.dispatcher);
    if (f < 0) return call.trap("FFI callback dispatcher vanished");
    if (!items::func_has_type(hc, f, kDispatcherTyped, kI32Result))
        return call.trap("FFI callback dispatcher signature changed");
    auto stack = enter_ffi_callback_stack(hc);
    if (!stack) return call.trap(stack.error());
    auto mem = call.memory();
    if (!mem) return call.trap("FFI callback memory is unavailable");
    tw_val spv{};
    if (!tw_hostcall_global_get(hc, stack->stack_pointer, &spv) || spv.kind != TW_I32)
        return call.trap("FFI callback stack pointer is invalid");
    const std::uint64_t sp = spv.bits;
    const std::uint64_t n = env.tags.size();
    const std::uint64_t frame = 8 * (n + 1);
    // The comparison with `frame` comes first because the subtraction is unsigned: a stack pointer
    // of 8 with a frame of 24 would wrap to a huge address and pass the floor test.
    if (sp < frame || ((sp - frame) & ~std::uint64_t{15}) < stack->floor) return call.trap("FFI callback C stack exhausted");
    const std::uint64_t base = (sp - frame) & ~std::uint64_t{15};
    // A stack pointer equal to the ceiling is accepted: the stack grows downward, so that is
    // simply an empty one.
    if (sp > stack->ceiling) return call.trap("FFI callback C stack pointer is outside linker bounds");
    if (mem->len() < stack->ceiling || base + frame > UINT32_MAX || base + frame > mem->len())
        return call.trap("FFI callback stack frame exceeds memory");
    // Zero-filled, so the result slot starts at 0 and does not expose what earlier frames left at
    // that address.
    Bytes block(frame, '\0');
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint8_t kind = tag_kind(static_cast<std::uint8_t>(env.tags[i]));
        // The kinds were fixed from the same tags when the callback was created; this check also
        // keeps args[i] within nargs.
        if (i >= nargs || args[i].kind != kind) return call.trap("FFI callback argument type changed");
        std::uint64_t bits = args[i].bits;
        if (kind == TW_I32 || kind == TW_F32) bits &= 0xFFFFFFFFULL;
        for (int b = 0; b < 8; ++b) block[8 * i + static_cast<std::uint64_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    // Taken after the checks and before the first change to the guest, so a refusal here needs no
    // undoing.
    auto guard = enter_nested(call.data());
    if (!guard) return call.trap(guard.error());
    st->guard.emplace(std::move(*guard));
    st->saved_sp = static_cast<std::uint32_t>(sp);
    st->result_slot = static_cast<std::uint32_t>(base + 8 * n);
    // The stack pointer moves before the frame is written, which is why a failed write has to put
    // it back.
    if (!tw_hostcall_global_set(hc, stack->stack_pointer, tw_val{TW_I32, base}))
        return call.trap("FFI callback stack pointer is invalid");
    if (!mem->write(base, block)) {
        (void)tw_hostcall_global_set(hc, stack->stack_pointer, tw_val{TW_I32, sp});
        return call.trap(kOutOfBounds);
    }
    const tw_val a[3] = {{TW_I32, env.context}, {TW_I32, base}, {TW_I32, base + 8 * n}};
    const std::int32_t r = tw_hostcall_request_extern_call(hc, f, a, 3);
    // Any answer but TW_HOST_CALL means the dispatcher was not started, so no second entry will
    // come to restore the stack pointer.
    if (r != TW_HOST_CALL) (void)tw_hostcall_global_set(hc, stack->stack_pointer, tw_val{TW_I32, sp});
    return r;
}

// The entry point the runtime calls for each closure. The exception is caught here because it must
// not unwind through the runtime's C ABI; its text becomes the trap, and also the poll cell's
// fault unless an earlier one is already recorded.
std::int32_t closure_trampoline(void* env, tw_hostcall* hc, const tw_val* args, std::size_t nargs, tw_val* results,
                                std::size_t) {
    auto* data = static_cast<GuestStoreData*>(tw_hostcall_user(hc));
    const auto& closure = *static_cast<const ClosureEnv*>(env);
    try {
        HostCall call(hc, *data, args, results);
        return closure.typed ? typed_callback(call, closure, args, nargs) : untyped_callback(call, closure, args);
    } catch (const std::exception& e) {
        if (data->poll_cell && !data->poll_cell->fault) data->poll_cell->fault = e.what();
        return tw_hostcall_trap(hc, e.what());
    }
}

// Deletes through the base class, so HostCallState needs a virtual destructor for the guard in the
// derived state to be released.
void drop_callback_state(void*, void* state) { delete static_cast<HostCallState*>(state); }
void drop_closure_env(void* env) { delete static_cast<ClosureEnv*>(env); }

// The callback host function of a closure, as an item handle (-1 on failure).
std::int64_t make_callback(tw_hostcall* hc, ClosureEnv env) {
    // The function's type is derived from the tags: parameter tags 1, 4 with result tag 2 give
    // (i32, f64) -> i64, and result tag 0 gives no result. An untyped closure takes and returns
    // one i32.
    std::string params, results;
    if (env.typed) {
        params = kinds_of_tags(env.tags);
        if (env.result_tag != 0) results.push_back(static_cast<char>(tag_kind(env.result_tag)));
    } else {
        params = kI32Result;
        results = kI32Result;
    }
    // Once the function exists, the runtime owns this copy and frees it through drop_closure_env.
    // On failure it is deleted here, which relies on the runtime not having called that hook.
    auto* owned = new ClosureEnv(std::move(env));
    const std::int64_t f = tw_hostcall_func_new(hc, reinterpret_cast<const std::uint8_t*>(params.data()), params.size(),
                                                reinterpret_cast<const std::uint8_t*>(results.data()), results.size(),
                                                closure_trampoline, owned, drop_callback_state, drop_closure_env);
    if (f < 0) delete owned;
    return f;
}

// Places a new defined closure in a new slot: 0 with the index written, or the answer.
std::int32_t place_closure(HostCall& call, std::int64_t table, ClosureEnv env, std::uint32_t out_index) {
    // Used when there is no threaded registry. The slot holds null until the callback is set, and
    // the entry is recorded as already defined, so ffi_closure_define_typed will not match it.
    SlotOutcome slot = add_table_slot(call, table);
    if (!slot.index) return slot.answer;
    auto state = std::make_shared<FfiClosureState>();
    env.state = state;
    const std::int64_t f = make_callback(call.raw(), std::move(env));
    tw_error* error = nullptr;
    if (f < 0) return call.trap("FFI callback could not be created");
    if (!tw_hostcall_table_set(call.raw(), table, *slot.index, f, &error)) return call.trap(take_error(error));
    dynamic_state(call.data()).closures.push_back(FfiClosure{state, *slot.index, true});
    auto mem = call.memory();
    if (!mem || !mem->write_u32(out_index, *slot.index)) return call.trap(kOutOfBounds);
    return call.ret(0);
}

// ---- closures of threaded programs: published to every thread store ----

constexpr std::string_view kThreadedInit = "FFI during threaded loader initialization is unsupported";

// Charges `bytes` of memory for the process (counted in its charged-memory counter).
bool charge_process_memory(HostCall& call, std::uint64_t bytes) {
    // The meter is asked first and the counter raised only after it agrees, so a refused charge
    // leaves both as they were.
    if (!call.borrow().machine().meter.charge_memory(bytes)) return false;
    call.data().charge_counter->fetch_add(bytes);
    return true;
}

// For apply_callback_record, which has no HostCall and borrows the machine from the poll cell.
bool charge_process_memory(Machine& machine, GuestStoreData& data, std::uint64_t bytes) {
    if (!machine.meter.charge_memory(bytes)) return false;
    data.charge_counter->fetch_add(bytes);
    return true;
}

// Publishes a record under the publication gate: applies it to the publishing store, appends it
// and counts one more generation. Nothing, or the answer of a failure; a failure once the table
// may have changed leaves the registry failed.
std::optional<std::int32_t> publish(HostCall& call, ThreadedRegistry& registry, CallbackRecord record) {
    ThreadHost& host = *call.data().thread_host;
    if (registry.generation == UINT64_MAX) return call.trap("threaded publication generation overflow");
    auto gate = begin_publication_gate(host.control->registry, host.thread_id);
    if (!gate) return call.trap(gate.error());
    // Set before the record is applied, because apply_callback_record can fail after it has
    // already grown the table.
    gate->mark_dirty();
    if (auto applied = apply_callback_record(call.raw(), call.data(), record); !applied)
        return call.trap(applied.error());
    registry.callback_records.push_back(std::move(record));
    ++registry.generation;
    // Marks the new record as applied in this store. Jumping to the end of the list is right only
    // because ffi_threaded_precondition has caught the store up; with older records pending, they
    // would be skipped.
    host.applied_callback_records = registry.callback_records.size();
    // The generation stands for libraries as well as callbacks, so it moves on only when this
    // store has also replayed every library in the registry.
    if (threaded_store_state(call.data()).replayed_libraries.size() >= registry.libraries.size())
        host.applied_generation = registry.generation;
    end_publication_gate(*gate);
    return std::nullopt;
}

// The prologue of the FFI functions in a thread store: the registry, or the answer that ends the
// call.
Result<ThreadedRegistry*, std::int32_t> ffi_threaded_precondition(HostCall& call) {
    // The result has two levels. An error is the answer to return at once; a null pointer is a
    // success and means there is no threaded registry, so the caller keeps its closures in the
    // store's own DynamicState.
    ThreadedRegistry* registry = threaded_registry(call.data());
    if (registry == nullptr) return registry;
    GuestStoreData& data = call.data();
    if (data.in_dynamic_init || !data.loader_ready) return std::unexpected(call.trap(kThreadedInit));
    if (!charge_work(call, 16)) return std::unexpected(call.budget_trap());
    if (auto answer = catch_up_thread_store(call)) return std::unexpected(*answer);
    // Tested after catching up, so a registry found failed at that point stops the call before it
    // publishes anything.
    if (registry->failed) return std::unexpected(call.trap("threaded replay initialization gate unavailable"));
    return registry;
}

// A new slot of the process's table for a closure, reserved in every thread store.
Result<std::uint32_t, std::int32_t> reserve_threaded_slot(HostCall& call, ThreadedRegistry& registry) {
    // ffi_closure_release clears `live` but keeps the entry, so released closures still count
    // toward this limit.
    if (registry.callbacks.size() >= kMaxFfiClosures) return std::unexpected(call.ret(kNospc));
    if (registry.generation == UINT64_MAX)
        return std::unexpected(call.trap("threaded publication generation overflow"));
    // Separate from the charge apply_callback_record makes in each store that meets the slot for
    // the first time.
    if (!charge_process_memory(call, kSlotBytes)) return std::unexpected(call.budget_trap());
    auto reserved = reserve_threaded_table(registry, 1, 0);
    if (!reserved) return std::unexpected(call.trap(reserved.error()));
    const std::uint32_t index = *reserved;
    // Live but not yet defined, which is the condition define_threaded looks for.
    registry.callbacks.push_back(FfiClosure{std::make_shared<FfiClosureState>(), index, false});
    CallbackRecord record;
    record.kind = CallbackRecord::Reserve;
    record.table_index = index;
    if (auto answer = publish(call, registry, std::move(record))) return std::unexpected(*answer);
    return index;
}

// Defines the first live, undefined closure of slot `index` everywhere: the answer of a failure,
// EINVAL when there is none, or nothing.
std::optional<std::int32_t> define_threaded(HostCall& call, ThreadedRegistry& registry, std::uint32_t index,
                                            const ClosureEnv& env) {
    auto entry = std::ranges::find_if(registry.callbacks, [&](const FfiClosure& c) {
        return c.table_index == index && c.state->live && !c.defined;
    });
    if (entry == registry.callbacks.end()) return call.ret(kInval);
    CallbackRecord record;
    record.kind = CallbackRecord::Define;
    record.table_index = index;
    // Every store's callback gets this one state, so a single write to `live` retires the closure
    // in all of them.
    record.state = entry->state;
    record.typed = env.typed;
    record.result_tag = env.result_tag;
    record.dispatcher = env.dispatcher;
    record.context = env.context;
    record.param_tags = std::make_shared<const std::string>(env.tags);
    // An index stays valid even if `callbacks` reallocates during the publication, which an
    // iterator would not.
    const std::size_t position = static_cast<std::size_t>(entry - registry.callbacks.begin());
    if (auto answer = publish(call, registry, std::move(record))) return answer;
    // Set only after the publication succeeded; until then the entry still counts as reserved.
    registry.callbacks[position].defined = true;
    return std::nullopt;
}

// closure_alloc and closure_alloc_typed of a thread store: a reserved slot, defined at once.
std::int32_t alloc_threaded(HostCall& call, ThreadedRegistry& registry, const ClosureEnv& env, std::uint32_t out_index) {
    // Two publications follow each other, Reserve and then Define, so a successful call moves the
    // generation from, say, 7 to 9.
    auto index = reserve_threaded_slot(call, registry);
    if (!index) return index.error();
    if (auto answer = define_threaded(call, registry, *index, env)) return *answer;
    auto mem = call.memory();
    if (!mem || !mem->write_u32(out_index, *index)) return call.trap(kOutOfBounds);
    return call.ret(0);
}

// ---- invoke ----

struct InvokeState : HostCallState {
    // The tag and the address are kept from the first entry, because the result is written in the
    // second.
    std::optional<NestedFiberGuard> guard;
    std::uint8_t result_tag = 0;
    std::uint32_t result_ptr = 0;
};

}  // namespace

// Brings one store's table in line with a record: Reserve provides a null slot, Define fills it
// with a callback created for this store, and Release sets it back to null. The text of a failure
// goes back to the caller, which decides how to trap.
Result<void, std::string> apply_callback_record(tw_hostcall* hc, GuestStoreData& data, const CallbackRecord& record) {
    const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    if (!tw_hostcall_has_main_instance(hc)) return fail("threaded FFI runtime unavailable");
    HandleScope handles(hc);
    const std::int64_t table = items::main_export(hc, "__indirect_function_table", TW_EXTERN_TABLE);
    if (table < 0) return fail("threaded FFI table unavailable");
    ThreadHost& host = *data.thread_host;
    const std::uint32_t index = record.table_index;
    tw_error* error = nullptr;
    switch (record.kind) {
    case CallbackRecord::Reserve: {
        // The set remembers which slots this store has paid for, so meeting the same index again
        // is not charged twice.
        if (!host.known_callback_slots.contains(index)) {
            MachineBorrow borrow(*data.poll_cell);
            if (!charge_process_memory(borrow.machine(), data, kSlotBytes)) return fail(kBudgetExhausted);
            host.known_callback_slots.insert(index);
        }
        // Grows just far enough to contain the index: with 40 entries and index 42 it adds 3,
        // making 43. A table that is already long enough is left at its size.
        const std::uint64_t size = items::info(hc, table).size;
        if (size <= index && tw_hostcall_table_grow(hc, table, index - size + 1, -1) < 0)
            return fail("threaded FFI table growth failed");
        if (!tw_hostcall_table_set(hc, table, index, -1, &error)) return fail(take_error(error));
        return {};
    }
    case CallbackRecord::Define: {
        ClosureEnv env;
        env.state = record.state;
        env.dispatcher = record.dispatcher;
        env.context = record.context;
        env.typed = record.typed;
        if (record.param_tags) env.tags = *record.param_tags;
        env.result_tag = record.result_tag;
        const std::int64_t f = make_callback(hc, std::move(env));
        if (f < 0) return fail("FFI callback could not be created");
        if (!tw_hostcall_table_set(hc, table, index, f, &error)) return fail(take_error(error));
        return {};
    }
    case CallbackRecord::Release:
        if (!tw_hostcall_table_set(hc, table, index, -1, &error)) return fail(take_error(error));
        return {};
    }
    return {};
}

// Works in two entries like the callbacks. The first reads tags and 8-byte argument slots from
// guest memory, finds the target and requests the call; the second stores the result and returns
// 0. Mistakes in the arguments come back as errno values, while a failure once the target has run
// is a trap.
std::int32_t ffi_invoke(HostCall& call) {
    tw_hostcall* hc = call.raw();
    // Limited to the first run, so a resumed call is not charged and caught up again.
    if (call.runs() == 1) {
        auto threaded = ffi_threaded_precondition(call);
        if (!threaded) return threaded.error();
    }
    if (auto* st = dynamic_cast<InvokeState*>(call.state())) {
        tw_val out{};
        if (tw_hostcall_nested_result(hc, &out, 1) != 1) return TW_HOST_TRAP;
        if (st->result_tag != 0) {
            const std::uint8_t kind = tag_kind(st->result_tag);
            if (out.kind != kind) return call.trap("FFI result type changed during call");
            std::uint64_t bits = out.bits;
            if (kind == TW_I32 || kind == TW_F32) bits &= 0xFFFFFFFFULL;
            auto mem = call.memory();
            // All 8 bytes are written for every result kind; a 32-bit result has zeros in the
            // upper four.
            if (!mem || !mem->write_u64(st->result_ptr, bits)) return call.trap(kOutOfBounds);
        }
        call.set_state(nullptr);
        delete st;
        return call.ret(0);
    }
    const std::uint32_t index = call.u32(0), tags_ptr = call.u32(1), args_ptr = call.u32(2), count = call.u32(3),
                        result_tag = call.u32(4), result_ptr = call.u32(5);
    // Must come before the reads below, which fill arrays sized for 16 parameters.
    if (count > kMaxFfiParams || result_tag > 4) return call.ret(kInval);
    auto mem = call.memory();
    if (!mem) return call.ret(kFault);
    std::uint8_t tags[kMaxFfiParams], slots[8 * kMaxFfiParams];
    if (!mem->read_into(tags_ptr, count, tags) || !mem->read_into(args_ptr, 8ULL * count, slots)) return call.ret(kFault);
    // Tested before the call, so a bad result address gives EFAULT without the target having had
    // any effect.
    if (result_tag != 0 && std::uint64_t{result_ptr} + 8 > mem->len()) return call.ret(kFault);
    std::uint8_t kinds[kMaxFfiParams];
    tw_val args[kMaxFfiParams];
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t tag = tags[i];
        if (tag < 1 || tag > 4) return call.ret(kInval);
        std::uint64_t bits = 0;
        // Slot i occupies the bytes from 8 * i, so the third argument is read from bytes 16 to 23,
        // least significant byte first.
        for (int b = 7; b >= 0; --b) bits = (bits << 8) | slots[8 * i + static_cast<std::uint32_t>(b)];
        const std::uint8_t kind = tag_kind(tag);
        if (kind == TW_I32 || kind == TW_F32) bits &= 0xFFFFFFFFULL;
        kinds[i] = kind;
        args[i] = tw_val{kind, bits};
    }
    // Without a result the kind is just a placeholder: nresults is 0.
    const std::uint8_t result_kind = result_tag != 0 ? tag_kind(static_cast<std::uint8_t>(result_tag)) : 0;
    const std::size_t nresults = result_tag != 0 ? 1 : 0;
    HandleScope handles(hc);
    // The lookup is given the requested signature, and a negative answer becomes EINVAL, before
    // any work is charged.
    const std::int64_t f = tw_hostcall_ffi_target(hc, index, kinds, count, &result_kind, nresults);
    if (f < 0) return call.ret(kInval);
    if (!charge_work(call, count + 4)) return call.budget_trap();
    auto guard = enter_nested(call.data());
    if (!guard) return call.trap(guard.error());
    // Created after the guard succeeded, so the early returns above have no state to clean up.
    // From set_state on, it belongs to the call.
    auto* st = new InvokeState;
    st->guard.emplace(std::move(*guard));
    st->result_tag = static_cast<std::uint8_t>(result_tag);
    st->result_ptr = result_ptr;
    call.set_state(st);
    return tw_hostcall_request_extern_call_typed(hc, f, args, count, &result_kind, nresults);
}

std::int32_t ffi_closure_alloc(HostCall& call) {
    const std::uint32_t dispatcher = call.u32(0), context = call.u32(1), out_index = call.u32(2);
    auto threaded = ffi_threaded_precondition(call);
    if (!threaded) return threaded.error();
    if (!out_index_ok(call, out_index)) return call.ret(kFault);
    // The limit for the store's own list; with a threaded registry, reserve_threaded_slot applies
    // it to the shared one.
    if (*threaded == nullptr && dynamic_state(call.data()).closures.size() >= kMaxFfiClosures) return call.ret(kNospc);
    HandleScope handles(call.raw());
    const std::int64_t table = function_table(call.raw());
    if (table < 0 || checked_dispatcher(call.raw(), table, dispatcher, kDispatcherUntyped) < 0) return call.ret(kInval);
    if (!charge_work(call, 16)) return call.budget_trap();
    // `state` stays empty here: place_closure creates one, and define_threaded takes the one made
    // when the slot was reserved.
    ClosureEnv env;
    env.dispatcher = dispatcher;
    env.context = context;
    if (*threaded != nullptr) return alloc_threaded(call, **threaded, env, out_index);
    return place_closure(call, table, std::move(env), out_index);
}

std::int32_t ffi_closure_alloc_typed(HostCall& call) {
    const std::uint32_t dispatcher = call.u32(0), context = call.u32(1), tags_ptr = call.u32(2), count = call.u32(3),
                        result_tag = call.u32(4), out_index = call.u32(5);
    auto threaded = ffi_threaded_precondition(call);
    if (!threaded) return threaded.error();
    // read_signature repeats this test, but having it ahead of the address check means a call
    // wrong in both ways gets EINVAL, not EFAULT.
    if (count > kMaxFfiParams || result_tag > 4) return call.ret(kInval);
    if (!out_index_ok(call, out_index)) return call.ret(kFault);
    auto tags = read_signature(call, tags_ptr, count, result_tag);
    if (!tags) return call.ret(tags.error());
    if (*threaded == nullptr && dynamic_state(call.data()).closures.size() >= kMaxFfiClosures) return call.ret(kNospc);
    HandleScope handles(call.raw());
    const std::int64_t table = function_table(call.raw());
    if (table < 0 || checked_dispatcher(call.raw(), table, dispatcher, kDispatcherTyped) < 0) return call.ret(kInval);
    // Only a test: a guest without a usable C stack gets EINVAL now instead of a trap when the
    // closure is first called.
    if (!enter_ffi_callback_stack(call.raw())) return call.ret(kInval);
    if (!charge_work(call, count + 16)) return call.budget_trap();
    ClosureEnv env;
    env.dispatcher = dispatcher;
    env.context = context;
    env.typed = true;
    env.tags = std::move(*tags);
    env.result_tag = static_cast<std::uint8_t>(result_tag);
    if (*threaded != nullptr) return alloc_threaded(call, **threaded, env, out_index);
    return place_closure(call, table, std::move(env), out_index);
}

// Hands out an index whose table entry is still null; ffi_closure_define_typed fills it later.
// Calling the entry before that traps, as with any null entry.
std::int32_t ffi_closure_reserve(HostCall& call) {
    const std::uint32_t out_index = call.u32(0);
    auto threaded = ffi_threaded_precondition(call);
    if (!threaded) return threaded.error();
    if (!out_index_ok(call, out_index)) return call.ret(kFault);
    if (*threaded == nullptr && dynamic_state(call.data()).closures.size() >= kMaxFfiClosures) return call.ret(kNospc);
    HandleScope handles(call.raw());
    const std::int64_t table = function_table(call.raw());
    // Growing an empty table would hand out index 0, which C code takes for a null function
    // pointer.
    if (table < 0 || items::info(call.raw(), table).size == 0) return call.ret(kInval);
    if (!charge_work(call, 8)) return call.budget_trap();
    if (*threaded != nullptr) {
        auto index = reserve_threaded_slot(call, **threaded);
        if (!index) return index.error();
        auto mem = call.memory();
        if (!mem || !mem->write_u32(out_index, *index)) return call.trap(kOutOfBounds);
        return call.ret(0);
    }
    SlotOutcome slot = add_table_slot(call, table);
    if (!slot.index) return slot.answer;
    dynamic_state(call.data()).closures.push_back(FfiClosure{std::make_shared<FfiClosureState>(), *slot.index, false});
    auto mem = call.memory();
    if (!mem || !mem->write_u32(out_index, *slot.index)) return call.trap(kOutOfBounds);
    return call.ret(0);
}

std::int32_t ffi_closure_define_typed(HostCall& call) {
    const std::uint32_t index = call.u32(0), dispatcher = call.u32(1), context = call.u32(2), tags_ptr = call.u32(3),
                        count = call.u32(4), result_tag = call.u32(5);
    auto threaded = ffi_threaded_precondition(call);
    if (!threaded) return threaded.error();
    if (count > kMaxFfiParams || result_tag > 4) return call.ret(kInval);
    auto tags = read_signature(call, tags_ptr, count, result_tag);
    if (!tags) return call.ret(tags.error());
    HandleScope handles(call.raw());
    const std::int64_t table = function_table(call.raw());
    // -1 is a null entry, the state a reserve leaves behind. Anything else is refused, so an entry
    // the guest has filled itself is not overwritten.
    if (table < 0 || tw_hostcall_table_get(call.raw(), table, index) != -1) return call.ret(kInval);
    if (checked_dispatcher(call.raw(), table, dispatcher, kDispatcherTyped) < 0) return call.ret(kInval);
    if (!enter_ffi_callback_stack(call.raw())) return call.ret(kInval);
    if (!charge_work(call, count + 12)) return call.budget_trap();
    if (*threaded != nullptr) {
        ClosureEnv env;
        env.dispatcher = dispatcher;
        env.context = context;
        env.typed = true;
        env.tags = std::move(*tags);
        env.result_tag = static_cast<std::uint8_t>(result_tag);
        if (auto answer = define_threaded(call, **threaded, index, env)) return *answer;
        return call.ret(0);
    }
    DynamicState& d = dynamic_state(call.data());
    // Points into `closures`, so nothing may be added to that list before `defined` is set below.
    FfiClosure* entry = nullptr;
    for (FfiClosure& c : d.closures)
        if (c.table_index == index && c.state->live && !c.defined) {
            entry = &c;
            break;
        }
    if (entry == nullptr) return call.ret(kInval);
    ClosureEnv env;
    env.state = entry->state;
    env.dispatcher = dispatcher;
    env.context = context;
    env.typed = true;
    env.tags = std::move(*tags);
    env.result_tag = static_cast<std::uint8_t>(result_tag);
    const std::int64_t f = make_callback(call.raw(), std::move(env));
    if (f < 0) return call.trap("FFI callback could not be created");
    tw_error* error = nullptr;
    if (!tw_hostcall_table_set(call.raw(), table, index, f, &error)) return call.trap(take_error(error));
    entry->defined = true;
    return call.ret(0);
}

// Retires a closure, defined or merely reserved, by nulling its table entry and clearing `live`. A
// second release of the same index finds no live entry and gets EINVAL.
std::int32_t ffi_closure_release(HostCall& call) {
    const std::uint32_t index = call.u32(0);
    auto threaded = ffi_threaded_precondition(call);
    if (!threaded) return threaded.error();
    if (ThreadedRegistry* registry = *threaded) {
        auto entry = std::ranges::find_if(registry->callbacks,
                                          [&](const FfiClosure& c) { return c.table_index == index && c.state->live; });
        if (entry == registry->callbacks.end()) return call.ret(kInval);
        // Cleared before the record is published: a store whose table still holds the callback
        // then traps on the flag instead of running the dispatcher.
        entry->state->live = false;
        CallbackRecord record;
        record.kind = CallbackRecord::Release;
        record.table_index = index;
        if (auto answer = publish(call, *registry, std::move(record))) return *answer;
        return call.ret(0);
    }
    DynamicState& d = dynamic_state(call.data());
    FfiClosure* entry = nullptr;
    for (FfiClosure& c : d.closures)
        if (c.table_index == index && c.state->live) {
            entry = &c;
            break;
        }
    if (entry == nullptr) return call.ret(kInval);
    HandleScope handles(call.raw());
    const std::int64_t table = function_table(call.raw());
    if (table < 0) return call.ret(kInval);
    if (!charge_work(call, 4)) return call.budget_trap();
    tw_error* error = nullptr;
    if (!tw_hostcall_table_set(call.raw(), table, index, -1, &error)) return call.trap(take_error(error));
    // Last here, unlike in the threaded branch, so a refused charge or a failed table write leaves
    // the closure live.
    entry->state->live = false;
    return call.ret(0);
}

}  // namespace tw::wasm
