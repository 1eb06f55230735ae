// Compiling Python source into a heap: identifiers go into the heap's symbol table and every
// code object into its code table, both charged to the machine's memory budget.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/compiler/code.h"
#include "python/front/lexer.h"
#include "python/front/tokens.h"
#include "python/heap/error.h"

namespace tw {
class ResourceMeter;
}

namespace tw::py {

class Heap;

// The compiler's view of one heap for one compilation. The first failure (an identifier
// limit, a table limit, a refused memory charge) is kept in `first_error`; later ones are
// dropped and compilation goes on with the all-ones symbol or id.
class HeapCodeHost final : public CodeHost {
public:
    HeapCodeHost(Heap& heap, ResourceMeter& meter) : heap_(heap), meter_(meter) {}

    std::uint32_t intern(std::string_view name) override;
    std::uint32_t reserve_code_id() override;
    void store_code(std::uint32_t id, CodeObjectPtr code) override;
    bool failed() const override { return first_error.has_value(); }

    std::optional<PyError> first_error;

private:
    void record(PyError e) {
        if (!first_error) first_error = std::move(e);
    }

    Heap& heap_;
    ResourceMeter& meter_;
};

// A module's registered code, or the syntax error that stopped its compilation.
using CompiledModule = std::expected<CodeObjectPtr, SyntaxError>;

// Compiles a module's source into `heap`, charging one CPU unit per source byte once the work is
// done. A failure of the machine is the error: the CPU charge refused ("resource limit exceeded
// while executing Python") or the compilation's first error; the code objects then built stay
// in the code table until a sweep finds them unused.
PyResult<CompiledModule> compile_module_source(Heap& heap, ResourceMeter& meter, std::string_view source);
// The same, from the tokens of `source` its caller has made already.
PyResult<CompiledModule> compile_module_tokens(Heap& heap, ResourceMeter& meter, std::string_view source,
                                               TokenList tokens);

// One successful compilation of a module source, kept so that compiling the same bytes again, in
// any heap, can be replayed instead of parsed and lowered: the heap is asked for the same names
// and code slots in the same order, so every charge, sweep and refusal falls as it did. The code
// objects are private copies that no code table holds (the table's sweep goes by how many hold a
// code object), listed in the order they were registered, the module's last.
struct CompileRecord {
    struct RecordedCode {
        CodeObjectPtr code;
        std::vector<std::uint32_t> children;  // indices of its functions' codes, then its classes'
    };
    std::string source;
    std::size_t key = 0;  // CompileCache::key_of(source), set by whoever keeps the record
    bool complete = false;  // the compilation succeeded and everything above was noted
    std::uint64_t token_count = 0;
    std::vector<std::string> names;      // in the order they were interned
    std::vector<std::uint32_t> symbols;  // the symbol each name got
    std::vector<RecordedCode> codes;
    std::vector<bool> order;  // in turn: true registers the next code, false interns the next name
    std::uint64_t host_bytes = 0;  // what the record takes of the host's memory, roughly
};
using CompileRecordPtr = std::shared_ptr<const CompileRecord>;

// The same as compile_module_tokens, filling `record`; the record is complete (and can be
// replayed) when the compilation succeeded without an error.
PyResult<CompiledModule> compile_module_recorded(Heap& heap, ResourceMeter& meter, std::string_view source,
                                                 TokenList tokens, CompileRecord& record);
// Compiles `record.source` into `heap` again by replaying the record: the same result and the
// same charges as compile_module_tokens, failures included.
PyResult<CompiledModule> replay_compilation(Heap& heap, ResourceMeter& meter, const CompileRecord& record);

// The compilations of stored-library modules this host process has recorded, by exact source
// bytes, for every machine it runs (a replay answers what compiling would, so sharing is not
// observable). Files a program writes are never kept: the library bounds what the cache holds.
// A source is recorded the second time it is compiled (recording costs about a tenth of the
// compilation, which a source compiled once would not win back), so the cache also keeps the
// keys of the last kMaxSeen sources compiled. At most kMaxEntries records and kMaxBytes of host
// memory; the least recently used go first.
class CompileCache {
public:
    static constexpr std::size_t kMaxEntries = 512;
    static constexpr std::uint64_t kMaxBytes = std::uint64_t(64) << 20;
    static constexpr std::size_t kMaxSeen = 4096;

    struct Lookup {
        CompileRecordPtr record;    // null: none kept
        bool seen_before = false;  // without a record: a source of the same key was compiled before
    };

    static CompileCache& instance();
    // Tells most sources apart from a few of their bytes: the size and the first and last 64
    // bytes. Sources of one key are told apart by comparing every byte.
    static std::size_t key_of(std::string_view source);
    // The record of `source`, or whether it is worth recording; notes the source as compiled.
    Lookup find(std::string_view source, std::size_t key);
    void insert(CompileRecordPtr record);
    std::size_t size() const;
    // Empties the cache (tests).
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<CompileRecordPtr> entries_;  // least recently used first
    std::uint64_t bytes_ = 0;
    std::vector<std::size_t> seen_;  // keys, overwritten from the oldest once full
    std::size_t next_seen_ = 0;
};

}  // namespace tw::py
