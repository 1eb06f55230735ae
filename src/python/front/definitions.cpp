/*
 * Turns static definitions into native values made of a kind and an integer index, and turns such
 * indexes back into rows. Modules, native functions, methods, getters and value kinds get their
 * index from process-wide registries that number row pointers in the order they are first
 * interned, so those numbers can differ between runs. Builtin functions and exception types use
 * their position in a fixed table instead, and the remaining kinds carry a number taken from the
 * definition, or zero. An index means something only together with its kind, because each registry
 * and table counts from zero.
 */
#include "python/front/definitions.h"

#include <atomic>
#include <bit>
#include <limits>
#include <mutex>
#include <utility>
#include <unordered_map>
#include <vector>

#include "base/panic.h"

namespace tw::py {

namespace {

// A process-wide list of row references: the position is the index. Entries are never removed
// and never move, so reading a position takes no lock: positions live in chunks of growing size
// (64, 128, 256, ...), a chunk is published before the count that covers it, and a reader checks
// the count first. Interning takes the lock only for a row not seen before by this thread.
template <class Row>
class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    // Frees the pointer arrays only, as the rows belong to others. Relaxed loads are enough
    // because no other thread may still use a registry that is being destroyed, and deleting a
    // chunk that was never allocated is a no-op on null.
    ~Registry() {
        for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
    }

    // Gives the row's index, adding the row if it is new. Identity is the address, so two equal
    // rows at different addresses get two ids, and a row must stay alive at its address for as
    // long as its id is used.
    std::uint32_t intern(const Row* row) {
        // Ids never change once given, so a thread may remember them without a lock.
        // Two registries may share a row type: an entry names its registry too.
        struct Seen {
            const Registry* registry;
            const Row* row;
            std::uint32_t id;
        };
        // The memo is shared by every registry of the same row type on this thread, which is why
        // an entry holds the registry as well. Zeroed entries have a null registry and so never
        // match.
        thread_local std::array<Seen, 256> seen{};
        // A direct-mapped cache: the low four address bits are dropped because they vary little
        // between aligned objects. Two rows that land in the same slot just evict each other and
        // go back through the lock.
        Seen& memo = seen[(reinterpret_cast<std::uintptr_t>(row) >> 4) % seen.size()];
        if (memo.registry == this && memo.row == row) return memo.id;
        std::uint32_t id;
        {
            std::lock_guard lock(mutex_);
            if (auto it = index_.find(row); it != index_.end()) {
                id = it->second;
            } else {
                // Relaxed is enough here, since size_ changes only under the mutex that is already
                // held.
                const std::uint64_t n = size_.load(std::memory_order_relaxed);
                // Checked before locate, so that the id fits its type and the chunk number stays
                // inside chunks_.
                expect(n < kCapacity, "definition index fits 32 bits");
                auto [chunk, offset] = locate(n);
                const Row** rows = chunks_[chunk].load(std::memory_order_relaxed);
                if (!rows) {
                    rows = new const Row*[std::size_t(kFirstChunk) << chunk]();
                    chunks_[chunk].store(rows, std::memory_order_release);
                }
                // A plain write is fine: readers do not look at this position until the store to
                // size_ below covers it.
                rows[offset] = row;
                id = std::uint32_t(n);
                // Comes before the count is raised: if emplace throws, size_ is unchanged and the
                // next new row simply reuses this position.
                index_.emplace(row, id);
                // The release pairs with the acquire load in get, so a reader that sees the new
                // count also sees the chunk pointer and the row written above. Raising the count
                // earlier would let a reader reach an unfilled position.
                size_.store(n + 1, std::memory_order_release);
            }
        }
        memo = {this, row, id};
        return id;
    }
    // Returns nullptr for an index not yet given out. The bounds check must come first, as the
    // chunk for a larger index may still be null.
    const Row* get(std::uint64_t index) const {
        if (index >= size_.load(std::memory_order_acquire)) return nullptr;
        auto [chunk, offset] = locate(index);
        return chunks_[chunk].load(std::memory_order_acquire)[offset];
    }

private:
    static constexpr std::uint64_t kFirstChunk = 64;
    static constexpr int kChunks = 27;  // 64 + 128 + ... covers every 32-bit index
    static constexpr std::uint64_t kCapacity = std::uint64_t(std::numeric_limits<std::uint32_t>::max()) + 1;

    // Adding 64 makes each chunk begin at a power of two, so the top bit selects the chunk and the
    // remaining bits are the offset. Index 0 becomes 64, giving chunk 0, offset 0; index 200
    // becomes 264 = 256 + 8, giving chunk 2, offset 8.
    static std::pair<int, std::uint64_t> locate(std::uint64_t index) {
        const std::uint64_t biased = index + kFirstChunk;
        const int top = std::bit_width(biased) - 1;
        return {top - std::countr_zero(kFirstChunk), biased - (std::uint64_t(1) << top)};
    }

    std::mutex mutex_;
    // Null until the first row of that chunk is interned; once set, a pointer is never replaced,
    // so readers can keep using it.
    std::array<std::atomic<const Row**>, kChunks> chunks_{};
    std::atomic<std::uint64_t> size_{0};
    // Used only under mutex_; get does not touch it.
    std::unordered_map<const Row*, std::uint32_t> index_;
};

// The function-local static is built on first call, and the language makes that thread-safe, so
// interning also works from static initialisers in other source files.
Registry<NativeModule>& modules() {
    static Registry<NativeModule> r;
    return r;
}
Registry<NativeFunction>& functions() {
    static Registry<NativeFunction> r;
    return r;
}
// Kept apart from functions() although the row type is the same: a row interned in both has two
// unrelated indexes.
Registry<NativeFunction>& methods() {
    static Registry<NativeFunction> r;
    return r;
}
Registry<NativeProperty>& getters() {
    static Registry<NativeProperty> r;
    return r;
}
Registry<ValueKindDef>& value_kinds() {
    static Registry<ValueKindDef> r;
    return r;
}

}  // namespace

// Position and id are different numbers: "exit" and "quit" share id 4, so from "chr" on the
// position is one more than the id (position 6, id 5). Interned values carry the position.
const std::array<BuiltinFunctionRow, kBuiltinFunctionRows> kBuiltinFunctions = {{
    {"print", 0},       {"input", 1},     {"exec", 2},       {"eval", 3},      {"exit", 4},
    {"quit", 4},        {"chr", 5},       {"ord", 6},        {"bin", 7},       {"oct", 8},
    {"hex", 9},         {"repr", 10},     {"format", 11},    {"hash", 12},     {"dir", 13},
    {"isinstance", 14}, {"issubclass", 15}, {"len", 16},     {"sorted", 17},   {"min", 18},
    {"max", 19},        {"sum", 20},      {"abs", 21},       {"pow", 22},      {"divmod", 23},
    {"callable", 24},   {"enumerate", 25}, {"zip", 26},      {"any", 27},      {"all", 28},
    {"iter", 29},       {"next", 30},     {"super", 31},     {"setattr", 32},  {"delattr", 33},
    {"globals", 34},    {"locals", 35},   {"vars", 36},
}};

// The position of a row is the index of its exception value, so inserting a row shifts all rows
// after it. Each base named here is itself a row, placed before the rows that derive from it;
// AxisError is the one row with two bases.
const std::array<ExceptionClassRow, kExceptionClassRows> kExceptionClasses = {{
    {"BaseException", "builtins", "", "", 1},
    {"GeneratorExit", "builtins", "BaseException", "", 1},
    {"KeyboardInterrupt", "builtins", "BaseException", "", 1},
    {"SystemExit", "builtins", "BaseException", "", 1},
    {"Exception", "builtins", "BaseException", "", 1},
    {"ArithmeticError", "builtins", "Exception", "", 1},
    {"FloatingPointError", "builtins", "ArithmeticError", "", 1},
    {"OverflowError", "builtins", "ArithmeticError", "", 1},
    {"ZeroDivisionError", "builtins", "ArithmeticError", "", 1},
    {"AssertionError", "builtins", "Exception", "", 1},
    {"AttributeError", "builtins", "Exception", "", 1},
    {"BufferError", "builtins", "Exception", "", 1},
    {"EOFError", "builtins", "Exception", "", 1},
    {"ImportError", "builtins", "Exception", "", 1},
    {"ModuleNotFoundError", "builtins", "ImportError", "", 1},
    {"LookupError", "builtins", "Exception", "", 1},
    {"IndexError", "builtins", "LookupError", "", 1},
    {"KeyError", "builtins", "LookupError", "", 1},
    {"MemoryError", "builtins", "Exception", "", 1},
    {"NameError", "builtins", "Exception", "", 1},
    {"UnboundLocalError", "builtins", "NameError", "", 1},
    {"OSError", "builtins", "Exception", "", 1},
    {"BlockingIOError", "builtins", "OSError", "", 1},
    {"ChildProcessError", "builtins", "OSError", "", 1},
    {"ConnectionError", "builtins", "OSError", "", 1},
    {"BrokenPipeError", "builtins", "ConnectionError", "", 1},
    {"ConnectionAbortedError", "builtins", "ConnectionError", "", 1},
    {"ConnectionRefusedError", "builtins", "ConnectionError", "", 1},
    {"ConnectionResetError", "builtins", "ConnectionError", "", 1},
    {"FileExistsError", "builtins", "OSError", "", 1},
    {"FileNotFoundError", "builtins", "OSError", "", 1},
    {"InterruptedError", "builtins", "OSError", "", 1},
    {"IsADirectoryError", "builtins", "OSError", "", 1},
    {"NotADirectoryError", "builtins", "OSError", "", 1},
    {"PermissionError", "builtins", "OSError", "", 1},
    {"ProcessLookupError", "builtins", "OSError", "", 1},
    {"TimeoutError", "builtins", "OSError", "", 1},
    {"ReferenceError", "builtins", "Exception", "", 1},
    {"RuntimeError", "builtins", "Exception", "", 1},
    {"NotImplementedError", "builtins", "RuntimeError", "", 1},
    {"RecursionError", "builtins", "RuntimeError", "", 1},
    {"StopAsyncIteration", "builtins", "Exception", "", 1},
    {"StopIteration", "builtins", "Exception", "", 1},
    {"SyntaxError", "builtins", "Exception", "", 1},
    {"IndentationError", "builtins", "SyntaxError", "", 1},
    {"TabError", "builtins", "IndentationError", "", 1},
    {"SystemError", "builtins", "Exception", "", 1},
    {"TypeError", "builtins", "Exception", "", 1},
    {"ValueError", "builtins", "Exception", "", 1},
    {"UnicodeError", "builtins", "ValueError", "", 1},
    {"UnicodeDecodeError", "builtins", "UnicodeError", "", 1},
    {"UnicodeEncodeError", "builtins", "UnicodeError", "", 1},
    {"UnicodeTranslateError", "builtins", "UnicodeError", "", 1},
    {"Warning", "builtins", "Exception", "", 1},
    {"BytesWarning", "builtins", "Warning", "", 1},
    {"DeprecationWarning", "builtins", "Warning", "", 1},
    {"EncodingWarning", "builtins", "Warning", "", 1},
    {"FutureWarning", "builtins", "Warning", "", 1},
    {"ImportWarning", "builtins", "Warning", "", 1},
    {"PendingDeprecationWarning", "builtins", "Warning", "", 1},
    {"ResourceWarning", "builtins", "Warning", "", 1},
    {"RuntimeWarning", "builtins", "Warning", "", 1},
    {"SyntaxWarning", "builtins", "Warning", "", 1},
    {"UnicodeWarning", "builtins", "Warning", "", 1},
    {"UserWarning", "builtins", "Warning", "", 1},
    {"Skipped", "builtins", "Exception", "", 1},
    {"Failed", "builtins", "Exception", "", 0},
    {"SubprocessError", "subprocess", "Exception", "", 0},
    {"CalledProcessError", "subprocess", "SubprocessError", "", 0},
    {"TimeoutExpired", "subprocess", "SubprocessError", "", 0},
    {"AxisError", "numpy.exceptions", "ValueError", "IndexError", 0},
    {"LinAlgError", "numpy.linalg", "ValueError", "", 0},
    {"ComplexWarning", "numpy.exceptions", "RuntimeWarning", "", 0},
}};

// Compares the bare class name exactly, without the module, so names must stay unique across
// modules: "LinAlgError" is found, "numpy.linalg.LinAlgError" is not.
std::optional<std::uint32_t> exception_class_row(std::string_view name) {
    for (std::uint32_t i = 0; i < kExceptionClasses.size(); ++i)
        if (kExceptionClasses[i].name == name) return i;
    return std::nullopt;
}

// The pointer leads into the constant table, so the caller does not own it; an unknown name gives
// nullptr.
const ExceptionClassRow* exception_class_by_name(std::string_view name) {
    auto row = exception_class_row(name);
    return row ? &kExceptionClasses[*row] : nullptr;
}

// The first row with the id wins, so id 4 gives "exit" and never "quit". An id without a row
// panics.
std::string_view builtin_function_name(std::uint8_t id) {
    for (const BuiltinFunctionRow& row : kBuiltinFunctions)
        if (row.id == id) return row.name;
    panic("every builtin function has a name");
}

// Indexed by id, not by table position, so the shared id 4 has one entry and the list must stay in
// id order from 0 to 36. Unlike builtin_function_name, an unknown id yields "?" instead of a
// panic.
std::string_view builtin_function_enumerator(std::uint8_t id) {
    static constexpr std::string_view kNames[] = {
        "Print", "Input", "Exec", "Eval", "Exit", "Character", "Ordinal", "Binary", "Octal", "Hexadecimal",
        "Repr", "Format", "Hash", "Dir", "IsInstance", "IsSubclass", "Length", "Sorted", "Minimum", "Maximum",
        "Sum", "Absolute", "Power", "Divmod", "Callable", "Enumerate", "Zip", "Any", "All", "Iter", "Next",
        "Super", "SetAttribute", "DeleteAttribute", "Globals", "Locals", "Vars",
    };
    return id < std::size(kNames) ? kNames[id] : std::string_view("?");
}

// The tag's numeric value is the subscript, so this list must follow the declaration order of
// DefinitionTag, and a new tag needs an entry at the matching place.
NativeKind native_kind_of(DefinitionTag tag) {
    static constexpr NativeKind kKinds[] = {
        NativeKind::Module,       NativeKind::Function,          NativeKind::BuiltinType,
        NativeKind::NativeFunction, NativeKind::NativeMethod,    NativeKind::NativeClassMethod,
        NativeKind::SlotWrapper,  NativeKind::NativeGetter,      NativeKind::ValueKind,
        NativeKind::Stream,       NativeKind::Environment,       NativeKind::ExceptionType,
        NativeKind::TypingList,   NativeKind::Ellipsis,          NativeKind::NotImplemented,
        NativeKind::NoReceiver,
    };
    return kKinds[std::size_t(tag)];
}

std::uint32_t definition_registry_intern(const NativeFunction* row) { return methods().intern(row); }

// The tag decides which field of the definition is read, so that field must be filled in for the
// tag. Interning the same definition again gives the same index.
Value intern_static_definition(const StaticDefinition& d) {
    const NativeKind kind = native_kind_of(d.tag);
    std::uint64_t index = 0;
    switch (d.tag) {
        case DefinitionTag::Module: index = modules().intern(d.module); break;
        case DefinitionTag::NativeFunction: index = functions().intern(d.function); break;
        case DefinitionTag::NativeGetter: index = getters().intern(d.getter); break;
        case DefinitionTag::ValueKind: index = value_kinds().intern(d.value_kind); break;
        case DefinitionTag::NativeMethod:
        // Both tags share one registry, so a row used as a method and as a class method has the
        // same index and only the kind tells them apart.
        case DefinitionTag::NativeClassMethod: index = definition_registry_intern(d.function); break;
        case DefinitionTag::Function: {
            bool found = false;
            // Translates the id into the position of its first row: id 5 becomes 6, and id 4
            // becomes 4, the "exit" row.
            for (std::size_t row = 0; row < kBuiltinFunctions.size(); ++row)
                if (kBuiltinFunctions[row].id == d.number) {
                    index = row;
                    found = true;
                    break;
                }
            expect(found, "every builtin function has a name");
            break;
        }
        case DefinitionTag::ExceptionType: {
            auto row = exception_class_row(d.name);
            expect(row.has_value(), "exception type must come from the closed exception table");
            index = *row;
            break;
        }
        case DefinitionTag::BuiltinType:
        case DefinitionTag::Stream: index = d.number; break;
        // Packs two numbers into one index: the owner above, the low eight bits of the number
        // below. Owner 3 and number 5 give 3 * 256 + 5 = 773. The cast widens the owner before the
        // shift, and the mask keeps the number from spilling into the owner's bits.
        case DefinitionTag::SlotWrapper: index = std::uint64_t(d.owner) << 8 | (d.number & 0xFF); break;
        case DefinitionTag::Environment:
        case DefinitionTag::TypingList:
        case DefinitionTag::Ellipsis:
        case DefinitionTag::NotImplemented:
        // For these tags the kind alone identifies the value, so the index carries nothing.
        case DefinitionTag::NoReceiver: index = 0; break;
    }
    return Value::native(kind, index);
}

// These lookups undo the interning above. The caller must pick the one that fits the value's kind,
// since the same index is usually valid in several registries and would give an unrelated row; an
// index not given out yields nullptr.
const NativeFunction* definition_registry_get(std::uint64_t index) { return methods().get(index); }
const NativeModule* module_registry_get(std::uint64_t index) { return modules().get(index); }
const NativeFunction* native_function_registry_get(std::uint64_t index) { return functions().get(index); }
const NativeProperty* native_getter_registry_get(std::uint64_t index) { return getters().get(index); }
const ValueKindDef* value_kind_registry_get(std::uint64_t index) { return value_kinds().get(index); }

}  // namespace tw::py
