// The execution state of one Python program: the value stack shared by all frames, the frame
// stack, fast locals, the try-handler stack, the exceptions being handled, the with-statement
// stack, the pending exception, the parked native call and the deadline block. Nothing of a
// running program lives on the host's call stack between slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "python/front/tokens.h"
#include "python/heap/box.h"
#include "python/heap/error.h"
#include "python/heap/heap.h"
#include "python/heap/value.h"
#include "python/objects/types.h"
#include "python/vm/value_stack.h"

namespace tw {
class WaitReason;
}

namespace tw::py {

// Whether a stack (or list) holds more than `base` entries, that is an entry at `base`: compared
// in bytes, with no division by the size of an entry.
template <class S>
[[gnu::always_inline]] inline bool stack_above(const S& stack, std::uint64_t base) {
    using T = std::remove_cvref_t<decltype(*std::to_address(stack.begin()))>;
    return base * sizeof(T) < std::size_t(reinterpret_cast<const char*>(std::to_address(stack.end())) -
                                          reinterpret_cast<const char*>(std::to_address(stack.begin())));
}

enum class FrameKindTag : std::uint8_t { Generator = 0, Entry = 2, Call = 3 };

struct FrameKind {
    FrameKindTag tag = FrameKindTag::Entry;
    // Generator: an escaping exception continues into the caller's frame.
    bool continues = false;
    // Generator resumed for a native consumer: the record just below the generator on the value
    // stack (an enumerate or zip iterator, or a builtin's running state) takes its yields and its
    // end, not the instruction of the frame below.
    bool fed = false;
    // Generator resumed by the fast loop for the frame below to consume: the instruction that
    // frame waits at, a `for` loop or a `yield from`, which stays its instruction as long as this
    // frame is above it; Unread when the instruction is to be read.
    enum class Consumer : std::uint8_t { Unread, ForLoop, YieldFrom };
    Consumer consumer = Consumer::Unread;
    static FrameKind generator(bool continues) { return {FrameKindTag::Generator, continues, false, Consumer::Unread}; }
    static FrameKind entry() { return {FrameKindTag::Entry, false, false, Consumer::Unread}; }
    static FrameKind call() { return {FrameKindTag::Call, false, false, Consumer::Unread}; }
    friend bool operator==(FrameKind, FrameKind) = default;
};

// What a new frame runs in.
struct FrameDescriptor {
    std::optional<std::uint64_t> locals_base;
    Value scope;
    Value globals;
    Value function;  // absent for module bodies and exec/eval code
    bool own_scope = false;
    bool class_body = false;
};

struct Frame {
    // Members take their defaults only (a value-initialised frame is not zeroed first).
    Frame() {}
    // The frame of a plain call: fast locals at `locals_base`, the stacks' current heights.
    Frame(const CodeObject* code, std::uint32_t locals_base, Value scope, Value globals, Value function,
          std::uint32_t exc_base, std::uint32_t value_base, std::uint32_t handler_base, std::uint32_t with_base)
        : fast_locals(1),
          locals_base(locals_base),
          scope(scope),
          globals(globals),
          function(function),
          code(code),
          exc_base(exc_base),
          value_base(value_base),
          handler_base(handler_base),
          with_base(with_base),
          kind(FrameKind::call()) {}

    // Makes this frame (one without a code owner) the frame of a plain call, as the constructor
    // above: the fields written one by one, for a slot of the frame stack that is reused.
    [[gnu::always_inline]] void enter_call(const CodeObject* callee_code, std::uint32_t locals_at, Value callee_scope,
                                           Value callee_globals, Value callee, std::uint32_t exc_at,
                                           std::uint32_t value_at, std::uint32_t handler_at, std::uint32_t with_at) {
        enter(callee_code, 1, locals_at, callee_scope, callee_globals, callee, exc_at, value_at, handler_at, with_at,
              false);
    }

    // Makes this frame (one without a code owner) the frame of a call whose locals live in its
    // own scope: enter_call's fields, with the scope's in place of the fast locals'.
    [[gnu::always_inline]] void enter_scoped(const CodeObject* callee_code, Value callee_scope, Value callee_globals,
                                             Value callee, std::uint32_t exc_at, std::uint32_t value_at,
                                             std::uint32_t handler_at, std::uint32_t with_at) {
        enter(callee_code, 0, 0, callee_scope, callee_globals, callee, exc_at, value_at, handler_at, with_at, true);
    }

    // The fields of a call's frame, written one by one.
    [[gnu::always_inline]] void enter(const CodeObject* callee_code, std::uint32_t fast, std::uint32_t locals_at,
                                      Value callee_scope, Value callee_globals, Value callee, std::uint32_t exc_at,
                                      std::uint32_t value_at, std::uint32_t handler_at, std::uint32_t with_at,
                                      bool own) {
        fast_locals = fast;
        locals_base = locals_at;
        scope = callee_scope;
        globals = callee_globals;
        function = callee;
        code = callee_code;
        ip = 0;
        exc_base = exc_at;
        value_base = value_at;
        handler_base = handler_at;
        with_base = with_at;
        own_scope = own;
        class_body = false;
        kind = FrameKind::call();
    }

    std::uint32_t fast_locals = 0;
    std::uint32_t locals_base = 0;
    Value scope;
    Value globals;
    Value function;
    // The code run; kept alive by `code_owner`, or by the function of a call frame (a root of
    // the frame) when `code_owner` is empty.
    const CodeObject* code = nullptr;
    std::shared_ptr<const CodeObject> code_owner;
    std::uint64_t ip = 0;
    std::uint32_t exc_base = 0;
    std::uint32_t value_base = 0;
    std::uint32_t handler_base = 0;
    std::uint32_t with_base = 0;
    bool own_scope = false;
    bool class_body = false;
    FrameKind kind;
};

// The frame stack: frames in one reused array, so that a push or pop of a call is a few stores
// (only growth is a call). Slots past the top keep their last frame's values but never a code
// owner, which a pop releases.
class FrameStack {
public:
    using value_type = Frame;
    using iterator = Frame*;
    using const_iterator = const Frame*;
    using reverse_iterator = std::reverse_iterator<Frame*>;
    using const_reverse_iterator = std::reverse_iterator<const Frame*>;

    FrameStack() = default;
    FrameStack(const FrameStack& o) { append(o); }
    FrameStack(FrameStack&& o) noexcept
        : store_(std::move(o.store_)), begin_(o.begin_), end_(o.end_), cap_(o.cap_) {
        o.begin_ = o.end_ = o.cap_ = nullptr;
    }
    FrameStack& operator=(const FrameStack& o) {
        if (this != &o) {
            FrameStack copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    FrameStack& operator=(FrameStack&& o) noexcept {
        if (this != &o) {
            store_ = std::move(o.store_);
            begin_ = o.begin_, end_ = o.end_, cap_ = o.cap_;
            o.begin_ = o.end_ = o.cap_ = nullptr;
        }
        return *this;
    }

    bool empty() const { return end_ == begin_; }
    std::size_t size() const { return std::size_t(end_ - begin_); }
    Frame& back() { return end_[-1]; }
    const Frame& back() const { return end_[-1]; }
    Frame& front() { return *begin_; }
    const Frame& front() const { return *begin_; }
    Frame& operator[](std::size_t i) { return begin_[i]; }
    const Frame& operator[](std::size_t i) const { return begin_[i]; }
    Frame* begin() { return begin_; }
    Frame* end() { return end_; }
    const Frame* begin() const { return begin_; }
    const Frame* end() const { return end_; }
    reverse_iterator rbegin() { return reverse_iterator(end_); }
    reverse_iterator rend() { return reverse_iterator(begin_); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end_); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin_); }

    // A slot on top for the caller to fill: it holds a stale frame without a code owner.
    [[gnu::always_inline]] Frame& push_slot() {
        if (end_ == cap_) [[unlikely]]
            grow();
        return *end_++;
    }
    void push_back(const Frame& f) { push_slot() = f; }
    void push_back(Frame&& f) { push_slot() = std::move(f); }
    template <class... A>
    Frame& emplace_back(A&&... args) {
        Frame& f = push_slot();
        f = Frame(std::forward<A>(args)...);
        return f;
    }
    [[gnu::always_inline]] void pop_back() {
        --end_;
        if (end_->code_owner) [[unlikely]]
            end_->code_owner.reset();
    }
    void clear() {
        while (!empty()) pop_back();
    }
    void reserve(std::size_t n) {
        if (n > std::size_t(cap_ - begin_)) reallocate(n);
    }

private:
    void append(const FrameStack& o) {
        reserve(o.size());
        for (const Frame& f : o) push_back(f);
    }
    [[gnu::noinline]] void grow() { reallocate(begin_ == cap_ ? 16 : std::size_t(cap_ - begin_) * 2); }
    void reallocate(std::size_t n) {
        std::unique_ptr<Frame[]> fresh(new Frame[n]);
        const std::size_t live = size();
        for (std::size_t i = 0; i < live; ++i) fresh[i] = std::move(begin_[i]);
        store_ = std::move(fresh);
        begin_ = store_.get();
        end_ = begin_ + live;
        cap_ = begin_ + n;
    }

    std::unique_ptr<Frame[]> store_;
    Frame* begin_ = nullptr;
    Frame* end_ = nullptr;
    Frame* cap_ = nullptr;
};

struct HandlerRecord {
    std::uint64_t handler_ip = 0;
    std::uint64_t value_height = 0;
    std::uint64_t exception_height = 0;
};

// One frame of a traceback: its function (absent for a module body) and globals, read for the
// name and file only when the traceback is printed.
struct TracebackEntry {
    Value function;    // optional
    Value namespace_;  // optional
    std::uint64_t line = 0;
};

// A suspended native call kept for resumption.
struct ParkedCall {
    enum class Kind : std::uint8_t { WaitOnly, FunctionCall, MethodCall, InputLine } kind = Kind::WaitOnly;
    std::shared_ptr<const WaitReason> wait;  // what the program waits on (immutable)
    SourceSpan position;                     // the calling instruction
    Value receiver;                          // MethodCall
    Value callee;
    std::vector<Value> arguments;
    std::vector<std::pair<Symbol, Value>> keywords;
};

struct Deadline {
    bool armed = false;
    std::uint64_t start_clock_ns = 0;
    std::uint64_t start_work = 0;  // work units x 1000
    std::uint64_t timeout_ns = 0;
};

struct StdinState {
    std::string pending;
    // How much of `pending` is already known to be whole UTF-8 characters (bytes and characters),
    // and how much holds no line feed, so a read that waits for more input never scans it again.
    std::uint64_t validated = 0, validated_chars = 0, searched = 0;
    bool end_of_input = false;
    // The fixed input of a run that is not dispatched has been moved into `pending`.
    bool fixed_loaded = false;
};

class ExecState {
public:
    static constexpr std::uint64_t kMaxCallDepth = 256;
    // Containers nested in one another compare in native recursion, which ends past this many
    // levels in a RecursionError, as Python's does, rather than in the host's stack.
    static constexpr std::uint64_t kMaxNestedComparisons = 1000;

    ExecState();
    ~ExecState();
    ExecState(const ExecState&);
    ExecState& operator=(const ExecState&);
    ExecState(ExecState&&) noexcept;
    ExecState& operator=(ExecState&&) noexcept;

    Deadline deadline;
    ValueStack values;
    FrameStack frames;
    ValueStack locals;
    std::vector<HandlerRecord> handlers;
    std::vector<TracebackEntry> traceback;
    // Empty storage that an unwinding collects the entries of the frames it leaves in (kept for
    // its capacity; not copied).
    std::vector<TracebackEntry> unwound;
    // The exception whose `traceback` a nested run (a synchronous call, a generator stepped by a
    // builtin) handed back unhandled: its caller's frames go before those entries.
    std::optional<Value> traceback_continued;
    // Set by a re-raise of the exception being handled (a bare `raise`, the end of a `finally`
    // or of a handler that did not match): the frame's entry is already in its traceback.
    bool reraising = false;
    std::vector<Value> active_exceptions;
    std::vector<Value> with_stack;
    std::unique_ptr<WaitReason> pending_wait;
    std::optional<Value> pending_exception;
    Box<ParkedCall> parked_call;
    std::uint64_t synchronous_depth = 0;
    bool suspension_allowed = true;
    std::uint64_t call_depth = 0;
    std::uint64_t comparison_depth = 0;
    StdinState stdin_state;
    std::uint64_t charged_memory = 0;
    // Deadlines with a wake-up event pending on the machine's clock (asyncio timers).
    std::set<std::uint64_t> timer_deadlines;
    // The end of a time.sleep that parked the program; the call that runs again after the wake
    // finds it passed and returns.
    std::optional<std::uint64_t> sleep_deadline;

    // A new frame over `code`; "VM stack depth exceeds the frame index range" when a stack base
    // does not fit 32 bits.
    PyResult<Frame> new_frame(std::shared_ptr<const CodeObject> code, std::uint64_t ip, std::uint64_t value_base,
                              const FrameDescriptor& d, FrameKind kind) const;
    // Pushes the frame of a plain call to `function`, whose record holds `code`: fast locals
    // at `locals_base`, values from the current height. False (nothing pushed) when a stack
    // base does not fit 32 bits.
    bool push_call_frame(const CodeObject* code, std::uint64_t locals_base, Value scope, Value globals, Value function) {
        constexpr std::uint64_t kMax = 0xFFFFFFFFu;
        if ((active_exceptions.size() | values.size() | handlers.size() | with_stack.size() | locals_base) > kMax)
            return false;
        frames.push_slot().enter_call(code, std::uint32_t(locals_base), scope, globals, function,
                                      std::uint32_t(active_exceptions.size()), std::uint32_t(values.size()),
                                      std::uint32_t(handlers.size()), std::uint32_t(with_stack.size()));
        return true;
    }
    // Truncates the stacks to the frame's bases; stacks already lower are left alone. Inline, for
    // the returns of the loop's frames: the heights compared by address, with no division by the
    // size of an entry.
    [[gnu::always_inline]] void lower_water_marks(const Frame& frame) {
        if (stack_above(values, frame.value_base)) values.set_end(values.data() + frame.value_base);
        if (stack_above(active_exceptions, frame.exc_base)) [[unlikely]]
            active_exceptions.resize(frame.exc_base);
        if (frame.fast_locals == 1 && stack_above(locals, frame.locals_base))
            locals.set_end(locals.data() + frame.locals_base);
        if (stack_above(handlers, frame.handler_base)) [[unlikely]]
            handlers.resize(frame.handler_base);
        if (stack_above(with_stack, frame.with_base)) [[unlikely]]
            with_stack.resize(frame.with_base);
    }
    // Charges n bytes to the memory budget and the state's own total: "modeled Python memory
    // overflow" (Unsupported), "memory limit exceeded" (Resource).
    PyStatus charge_memory(ResourceMeter& meter, std::uint64_t n);

    // Every Value the state holds, in the collector's root order.
    template <class F>
    void for_each_root(F&& f) const {
        for (const Value& v : values) f(v);
        for (const Value& v : locals) f(v);
        for (const Value& v : active_exceptions) f(v);
        for (const Value& v : with_stack) f(v);
        if (pending_exception) f(*pending_exception);
        for (const TracebackEntry& t : traceback) f(t.function), f(t.namespace_);
        if (traceback_continued) f(*traceback_continued);
        for (const Frame& fr : frames) f(fr.scope), f(fr.globals), f(fr.function);
        if (parked_call) {
            f(parked_call->callee);
            f(parked_call->receiver);
            for (const Value& v : parked_call->arguments) f(v);
            for (const auto& kw : parked_call->keywords) f(kw.second);
        }
    }

};

// One level of a native recursion that a program may nest without end (containers compared,
// a tuple of tuples of classes, a zip of zips), counted in `depth` (the call depth or the
// comparison depth) while it runs: not entered at `limit`, where the caller raises RecursionError
// before the host's stack runs out.
class NestingLevel {
public:
    NestingLevel(std::uint64_t& depth, std::uint64_t limit) : depth_(depth), entered_(depth < limit) {
        if (entered_) ++depth_;
    }
    ~NestingLevel() {
        if (entered_) --depth_;
    }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    bool entered() const { return entered_; }

private:
    std::uint64_t& depth_;
    bool entered_;
};

// The cache of one instruction: a global's entry position, or what an attribute load found for
// a type (valid while the type and the attribute epoch are those recorded).
struct SiteEntry {
    std::uint64_t key = 0;     // attribute sites: type id << 32 | epoch (0: empty)
    std::uint32_t slot = 0;    // globals: entry position + 1; attributes: the instance entry
    std::uint32_t kind = 0;    // attributes: 1 instance entry, 2 class function
    std::uint32_t symbol = 0;  // the name the entry answers for
    Value value;               // attributes: the class function
};

// Name sites of loads that found the name among the local slots of a scope of the chain (mostly
// a comprehension's reading its maker's variables, or a closure's): `slot` the position + 1 among
// the slot names. The names of a scope are distinct, so that a position holding the name is the
// one the search finds.
inline constexpr std::uint32_t kSlotNameSite = 40;

// The position of `symbol` among the `n` slot names at `names_at`, or `n`: the position the site
// remembers first, else the search, which the site then remembers when it serves nothing else.
[[gnu::always_inline]] inline std::size_t slot_name_index(const Symbol* names_at, std::size_t n, Symbol symbol,
                                                          SiteEntry& site) {
    if (site.kind == kSlotNameSite && site.slot - 1 < n && names_at[site.slot - 1] == symbol) return site.slot - 1;
    std::size_t i = 0;
    while (i < n && names_at[i] != symbol) ++i;
    if (i < n && (site.kind == 0 || site.kind == kSlotNameSite)) {
        site.kind = kSlotNameSite;
        site.slot = std::uint32_t(i + 1);
    }
    return i;
}

// What a generic attribute operation on a plain instance of one type and shape did (see
// `Interpreter::attribute_sites`): `entry` the site entry it left, keyed as an attribute site's.
struct SharedAttributeEntry {
    SiteEntry entry;
    std::uint32_t shape = 0;    // the instance's shape before the operation
    std::uint32_t charged = 0;  // the CPU units the lookup charged
};

// One program's interpreter data: its heap, its type registry and its execution state. It is the
// root source of every collection its allocations trigger.
class Interpreter final : public RootSource {
public:
    // A heap with the builtin types registered: a copy of one built once per process.
    Interpreter();
    // Builds the builtin types afresh.
    struct Fresh {};
    explicit Interpreter(Fresh);

    void visit_roots(ValueVisitor& v) override;

    Heap heap;
    TypeRegistry types;
    ExecState state;
    Value sys_path;  // the cached sys.path list, absent until made
    std::vector<std::string> initial_search_path;  // what sys.path starts as
    // The package of a module run as __main__ by `python -m` (empty for a top-level module): it
    // becomes __main__'s __package__ and is imported before the module's body runs.
    std::optional<std::string> main_package;
    // The directories of the module files whose bodies are running, innermost first.
    std::vector<std::string> import_directories;
    // Builtin names already resolved, by symbol; emptied when the builtins module's namespace
    // changes.
    Namespace builtins_cache;
    // The namespace of the builtins module once it is made (absent before).
    Value builtins_scope;
    // A names tag renewed by every store or delete in `builtins_scope` (0 before the first). A
    // site that cached a builtin keys it on the larger of the globals' names tag and this
    // epoch: tags only grow, so a change of either makes the key miss.
    std::uint64_t builtins_epoch = 0;
    // Raised whenever a class attribute changes: attribute site caches of an older epoch miss.
    std::uint64_t attribute_epoch = 1;
    // The key a site answering for the instances of `type` (an attribute site, a special-method
    // site) holds while no class attribute changes: the type id above the epoch's low half.
    std::uint64_t type_site_key(TypeId type) const {
        return std::uint64_t(type) << 32 | (attribute_epoch & 0xFFFFFFFF);
    }
    bool started = false;  // the main module's frame was pushed
    Symbol class_symbol = 0xFFFFFFFFu;  // "__class__" once interned
    std::size_t class_symbol_seen = 0;  // the symbol count when "__class__" was last looked up
    Symbol instancecheck_symbol = 0xFFFFFFFFu;  // "__instancecheck__" once interned
    std::size_t instancecheck_seen = 0;  // the symbol count when it was last looked up
    // A heap str whose only reference is the variable `s` of the `s += "..."` that made it;
    // absent when unknown. The dispatch loop forgets it before any instruction that could read
    // the variable other than the next `s += "..."`, which may then append in place.
    Value fresh_str;
    // Where the fresh str was stored: its code's id, the frame depth and the variable (the
    // store's operand). `x += <operand>` with an operand that cannot read x keeps it fresh too.
    std::uint32_t fresh_code = 0xFFFFFFFFu;
    std::size_t fresh_depth = 0;
    std::uint32_t fresh_variable = 0;
    // Kept fresh by an `x += <operand>` instruction beyond those of `s += "..."`: its next append,
    // of either kind, is then charged as the concatenation.
    bool fresh_extended = false;
    // One cache entry per instruction of each code object run, by code id.
    std::vector<std::vector<SiteEntry>> site_caches;
    // What the with statement last found for "__exit__" (0) and "__enter__" (1) on a manager's
    // class: `symbol` the name's symbol once `kind` is 1, `key` as an attribute site's, `value`
    // the function, `slot` the classes searched.
    SiteEntry manager_sites[2];
    // The truth of instances of program classes, by type id modulo 64: `key` as an attribute
    // site's; when the type's classes define neither "__bool__" nor "__len__", `kind` 1 (plain
    // instances: true) or 2 (subclasses of builtin types: their builtin value's truth); `kind` 3
    // when they define "__len__" and no "__bool__" (`value` the class).
    SiteEntry truth_sites[64];
    // The item access of dicts of a program's subclass of dict, by type id modulo 16: `key` as an
    // attribute site's, `kind` bit 1 when the type reads items as dict does (no __getitem__ slot
    // of its own), bit 2 when its classes define no "__setitem__" (it stores them as dict does).
    SiteEntry dict_item_sites[16];
    // The entry of a dict that the last subscript load found under a heap key (a tuple, bytes or
    // str): the dict, its table (compared, never read) and the table's version, the key, the
    // entry's slot and stored key, and what the lookup charged. A store of the same key into the
    // unchanged table (`d[k] += 1`) finds the entry from here, at the same charges. A key the
    // load did not find is kept too (slot all ones): the general lookup after the load and the
    // store that adds the key take that answer from here. Not roots.
    struct DictKeyHit {
        Value dict, key, stored;
        const void* table = nullptr;
        std::uint64_t version = 0, slot = 0, hash = 0, hash_units = 0, compared = 0;
        bool hash_charged = false;
        // Keeps a lookup of `key` in `dict_value`, whose `found_table` holds it at `found_slot`
        // under `stored_key`. Field by field: a whole record built and copied in costs a block
        // copy on every lookup.
        void keep(Value dict_value, Value key_value, Value stored_key, const DictTable* found_table,
                  std::uint64_t found_slot, std::uint64_t key_hash, std::uint64_t units, std::uint64_t candidates,
                  bool charged) {
            dict = dict_value;
            key = key_value;
            stored = stored_key;
            table = found_table;
            version = found_table->version();
            slot = found_slot;
            hash = key_hash;
            hash_units = units;
            compared = candidates;
            hash_charged = charged;
        }
    } last_dict_key_hit;
    // What the walk of `==` on two nested tuples found (see `quick_tree_equal`), by a hash of
    // the pair: their handles, the attribute epoch and the heap's collection era then, the units
    // `==` charges and whether they are equal. Tuples never change and their handles are unique
    // within an era, so a pair found again under the same epoch has the same answer. Made on
    // first use, never larger. Not roots.
    struct TreeEqualityEntry {
        std::uint64_t a = 0, b = 0, epoch = 0;
        std::uint32_t era = 0;
        std::uint32_t units_equal = 0;  // units << 1 | equal
    };
    std::vector<TreeEqualityEntry> tree_equalities;
    // Instantiation's type lookups of "__new__" (0) and "__init__" (1), by type id modulo 64:
    // `key` as an attribute site's, `slot` the classes examined, `kind` 1 found (`symbol` the
    // owner type, `value` what it holds) or 2 not found. (2): classes whose instances the plain
    // path makes, `slot` the classes object.__new__ examines when given arguments. (3): their
    // initialisers found to bind a call's keywords in place, `key` as (2)'s, `value` the
    // initialiser, `slot` the positional values it was given with the instance, `kind` 2 when
    // its code may begin a slice in the loop's fast paths, else 1.
    SiteEntry instantiation_sites[4][64];
    // What the generic attribute operations (LoadAttr 0, LoadMethod 1, StoreAttr 2) did last on
    // a plain instance, by a hash of its type, its shape before the operation and the name: the
    // entry the site recorded and the CPU units the lookup charged, when it charged nothing else.
    // A site whose own entry misses on such an instance does the same work from here. Loads
    // from a class whose metaclass is `type` keep the value they gave (kind 9). Not roots: what
    // they hold stays bound in a class while the epoch holds.
    SharedAttributeEntry attribute_sites[3][256];
    // The shared entries attribute sites took last: a few per site, the latest first, class
    // values (kind 9) left out. A site that sees instances of a few classes in turn finds the
    // other classes' entries here without the shared table. A row serves the site its hash picks
    // (its code id, instruction and opcode), tagged with it; a site taking over a row starts it
    // empty. Copies of shared entries, valid as those are while the epoch holds; not roots. Made
    // at the first miss, kTakenAttributeRows rows and no more.
    struct TakenAttributeRow {
        std::uint32_t code_id = 0xFFFFFFFFu;  // no code's
        std::uint32_t ip = 0;
        std::uint8_t op = 0;
        SharedAttributeEntry entries[4];
    };
    static constexpr std::size_t kTakenAttributeRows = 4096;  // a power of two
    std::vector<TakenAttributeRow> site_taken;
    // What the class of a plain instance binds for a special method (see `class_dunder_of`), by a
    // hash of its type and the slot: `key` as an attribute site's, `symbol` the slot, `kind` 1
    // found (`value` the method) or 2 not found, `cls` the class. Not roots, as above.
    struct DunderSite {
        std::uint64_t key = 0;
        std::uint32_t symbol = 0;
        std::uint32_t kind = 0;
        Value cls;
        Value value;
    };
    // Two ways to a set, the set picked by a hash of the type and the slot: two types whose
    // slots share a set keep both their answers.
    static constexpr std::size_t kDunderSets = 256;
    DunderSite dunder_sites[kDunderSets][2];
    // The site of `type` for the special method of `slot` (a slot number; `kDunderSlotCount` and
    // above for answers about the class kept beside them) that holds `key` and `symbol`, or null.
    [[gnu::always_inline]] const DunderSite* find_dunder_site(TypeId type, std::uint32_t slot, std::uint64_t key,
                                                              std::uint32_t symbol) const {
        const DunderSite* set = dunder_sites[(type * 37u + slot) % kDunderSets];
        if (set[0].key == key && set[0].symbol == symbol) [[likely]]
            return &set[0];
        if (set[1].key == key && set[1].symbol == symbol) return &set[1];
        return nullptr;
    }
    // The site to write a new answer of `type` for `slot` (named `symbol`) to: the set's first
    // way, whose answer moves to the second unless it is an older one of the same site.
    DunderSite& dunder_site_to_fill(TypeId type, std::uint32_t slot, std::uint32_t symbol) {
        DunderSite* set = dunder_sites[(type * 37u + slot) % kDunderSets];
        if (set[0].symbol != symbol || set[0].key >> 32 != type) set[1] = set[0];
        return set[0];
    }
    // What a load from a builtin type gave (object.__new__, dict.fromkeys, ...), by a hash of the
    // type and the name: `key` the type + 1 << 32 | the attribute epoch, `symbol` the name, `slot`
    // the CPU units the load charged (it charged nothing else), `value` what it gave (never a heap
    // object).
    SiteEntry builtin_type_loads[64];
    // The symbols of the inline str names getattr and hasattr were given last, by a hash of the
    // name (absent: none). Symbols are never removed, so a kept one stays the name's.
    struct NameSymbol {
        Value name;
        Symbol symbol = 0;
    };
    NameSymbol attribute_name_symbols[32];
    // Property getters that read one item of a tuple, `lambda self, i=k: tuple.__getitem__(self,
    // i)` as named tuples define them, by a hash of the getter: `getter` the function (absent:
    // none), `code` its code, `index` its default, `key` the receiver's type << 32 | the attribute
    // epoch, `names` the larger of the getter's globals' names tag and the builtins epoch when
    // measured, and `charged` the CPU units its call charged then (it charged nothing else). Not
    // roots: the getter is compared, never read.
    struct TupleItemGetter {
        Value getter;
        const CodeObject* code = nullptr;
        Value index;
        std::uint64_t key = 0, names = 0;
        std::uint32_t charged = 0;
    };
    TupleItemGetter tuple_item_getters[16];
    // The symbols of a data class's field names as its initialiser interned them last, by its
    // type id modulo 16: `type` the type id + 1 (0: none), `names` the names they are of; `shape`
    // the shape a new instance took from its stores of them then (0: none), whose chain of
    // parents holds the shape after each store.
    struct DataclassFieldSymbols {
        TypeId type = 0;
        std::vector<std::string> names;
        std::vector<Symbol> symbols;
        std::uint32_t shape = 0;
    };
    DataclassFieldSymbols dataclass_field_symbols[16];
    // "__new__", "__init__" and "__abstractmethods__" once instantiation has interned them.
    Symbol instantiation_names[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

    // The functions of the stored `_iteration` module once looked up (iterating_calls.cpp): an
    // entry position + 1 in the namespace `iteration_scope` per helper, valid while the module
    // table's epoch and the namespace's names tag are the ones recorded (0: none looked up).
    std::uint64_t iteration_modules_epoch = 0;
    std::uint64_t iteration_names_tag = 0;
    Value iteration_scope;
    std::uint32_t iteration_positions[13] = {};

    // The site cache of a code object (made on first use; its entries never move).
    SiteEntry* site_cache(const CodeObject& code);
    // Drops the site caches of the code ids the code table has freed (their slots may hold new
    // code objects of the same length).
    void forget_swept_site_caches();
};

}  // namespace tw::py
