#include "python/vm/exec_state.h"

#include <malloc.h>

#include <limits>

#include "kernel/meter.h"
#include "python/compiler/code.h"
#include "kernel/scheduler.h"
#include "python/stdlib/stream.h"
#include "python/stdlib/os_time.h"
#include "python/stdlib/text_modules.h"
#include "python/types/mapping_types.h"
#include "python/types/number_slots.h"
#include "python/types/slots.h"
#include "python/types/string_types.h"
#include "python/vm/root_methods.h"
#include "python/vm/sequences.h"
#include "python/vm/classes.h"
#include "python/vm/method_calls.h"
#include "python/vm/str_formatting.h"
#include "python/vm/text_rows.h"

namespace tw::py {

ExecState::ExecState() = default;
ExecState::~ExecState() = default;
ExecState::ExecState(ExecState&&) noexcept = default;
ExecState& ExecState::operator=(ExecState&&) noexcept = default;

ExecState::ExecState(const ExecState& o)
    : deadline(o.deadline),
      values(o.values),
      frames(o.frames),
      locals(o.locals),
      handlers(o.handlers),
      traceback(o.traceback),
      traceback_continued(o.traceback_continued),
      reraising(o.reraising),
      active_exceptions(o.active_exceptions),
      with_stack(o.with_stack),
      pending_wait(o.pending_wait ? std::make_unique<WaitReason>(*o.pending_wait) : nullptr),
      pending_exception(o.pending_exception),
      parked_call(o.parked_call),
      synchronous_depth(o.synchronous_depth),
      suspension_allowed(o.suspension_allowed),
      call_depth(o.call_depth),
      comparison_depth(o.comparison_depth),
      stdin_state(o.stdin_state),
      charged_memory(o.charged_memory),
      timer_deadlines(o.timer_deadlines),
      sleep_deadline(o.sleep_deadline) {}

ExecState& ExecState::operator=(const ExecState& o) {
    if (this != &o) {
        ExecState copy(o);
        *this = std::move(copy);
    }
    return *this;
}

PyResult<Frame> ExecState::new_frame(std::shared_ptr<const CodeObject> code, std::uint64_t ip,
                                     std::uint64_t value_base, const FrameDescriptor& d, FrameKind kind) const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t heights[] = {active_exceptions.size(), value_base, handlers.size(), with_stack.size(),
                               d.locals_base.value_or(0)};
    for (std::uint64_t h : heights)
        if (h > kMax) return fail(PyError::unsupported("VM stack depth exceeds the frame index range"));
    Frame f;
    f.fast_locals = d.locals_base ? 1 : 0;
    f.locals_base = std::uint32_t(d.locals_base.value_or(0));
    f.scope = d.scope;
    f.globals = d.globals;
    f.function = d.function;
    f.code = code.get();
    f.code_owner = std::move(code);
    f.ip = ip;
    f.exc_base = std::uint32_t(active_exceptions.size());
    f.value_base = std::uint32_t(value_base);
    f.handler_base = std::uint32_t(handlers.size());
    f.with_base = std::uint32_t(with_stack.size());
    f.own_scope = d.own_scope;
    f.class_body = d.class_body;
    f.kind = kind;
    return f;
}

PyStatus ExecState::charge_memory(ResourceMeter& meter, std::uint64_t n) {
    std::uint64_t total;
    if (__builtin_add_overflow(charged_memory, n, &total))
        return fail(PyError::unsupported("modeled Python memory overflow"));
    if (!meter.charge_memory(n)) return fail(PyError::resource(std::string(kMemoryLimitText)));
    charged_memory = total;
    return {};
}

namespace {

// The method rows of the numbers, str, bytes and bytearray (str.format comes from the engine).
void attach_builtin_classes(TypeRegistry& registry, Symbols& symbols) {
    attach_number_classes(registry, symbols);
    attach_string_classes(registry, symbols);
    attach_str_format_rows(registry, symbols);
    vm::attach_sequence_classes(registry, symbols);
    vm::attach_root_classes(registry, symbols);
    attach_mapping_classes(registry, symbols);
    attach_text_rows(registry, symbols);
    vm::attach_class_rows(registry, symbols);
    attach_stream_class(registry, symbols);
    attach_environment_class(registry, symbols);
    attach_re_classes(registry, symbols);
    attach_argparse_classes(registry, symbols);
    attach_test_support_classes(registry, symbols);
}

// The builtin slots, and str's % (its formatting runs over the engine's value protocols).
void install_engine_slots(TypeRegistry& registry) {
    install_builtin_slots(registry);
    install_sequence_slots(registry);
    registry.get_mut(type_id(BuiltinType::String))->resolved[std::size_t(DunderSlot::Remainder)] =
        SlotEntry::binary(str_percent_slot);
    vm::install_container_slots(registry);
}

// Every python3 process makes and frees a few megabytes of host memory: its heap's tables, code
// objects, caches of a megabyte. Under glibc's default policy the freed top of the heap beyond
// 128 KiB goes back to the system whenever a process ends, and the next one faults the same
// pages in again; large blocks are mapped and unmapped each time likewise. The host process takes
// blocks below 4 MiB from the heap instead and keeps up to 8 MiB of it freed (twice the mapping
// threshold, the ratio glibc itself keeps when it raises the threshold on its own).
void keep_freed_host_memory() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

const Interpreter& pristine_interpreter() {
    static const Interpreter pristine = [] {
        keep_freed_host_memory();
        return Interpreter(Interpreter::Fresh{});
    }();
    return pristine;
}

}  // namespace

Interpreter::Interpreter(Fresh)
    : types(TypeRegistry::build_builtin_types(heap.symbols, install_engine_slots, attach_builtin_classes)) {
    heap.symbols.share();
}

// Building the builtin types is the bulk of an interpreter's start: every interpreter takes the
// types and names of the one built at the first start instead, sharing their records and texts.
// That one differs from a new interpreter in nothing else, so the rest (the heap, the caches of
// tens of kilobytes) starts as it would anyway, without being copied.
Interpreter::Interpreter() : types(pristine_interpreter().types) { heap.symbols = pristine_interpreter().heap.symbols; }

SiteEntry* Interpreter::site_cache(const CodeObject& code) {
    if (code.id == kNoCodeId) return nullptr;
    if (code.id >= site_caches.size()) site_caches.resize(std::size_t(code.id) + 1);
    std::vector<SiteEntry>& c = site_caches[code.id];
    if (c.size() != code.instructions.size()) c.assign(code.instructions.size(), SiteEntry{});
    return c.data();
}

void Interpreter::forget_swept_site_caches() {
    for (std::uint32_t id : heap.code_table.swept_ids)
        if (id < site_caches.size()) std::vector<SiteEntry>().swap(site_caches[id]);
    heap.code_table.swept_ids.clear();
}

void Interpreter::visit_roots(ValueVisitor& v) {
    auto visit = [&v](const Value& x) {
        if (x.is_object()) v.visit(x);
    };
    state.for_each_root(visit);
    types.for_each_value(visit);
    for (const auto& [name, module] : heap.modules()) visit(module);
    visit(sys_path);
    for (const NamespaceEntry& e : builtins_cache.entries()) visit(e.value);
    for (auto& cache : site_caches)
        for (SiteEntry& e : cache) {
            if (e.kind != vm::kKnownCalleeKind) {
                visit(e.value);
                continue;
            }
            // A call site remembers its callee without holding it: a function the program dropped
            // goes with what it holds. Once the function is freed the site forgets it, before its
            // slot can take a second object (each collection frees a slot at most once), and
            // stays a plain call site.
            if (!heap.resolve(e.value.handle())) {
                e.kind = vm::kPlainCallSiteKind;
                e.key = 0;
                e.slot = 0;
                e.value = Value();
            }
        }
}

}  // namespace tw::py
