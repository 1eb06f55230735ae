/*
 * Turns Python module source into code objects registered in a heap, either by compiling it or by
 * replaying the record of an earlier compilation. The compiler asks a code host for symbols and
 * code ids; the host keeps errors aside, and finish_compilation weighs them once the work is done.
 * A recorded compilation also logs its interns and registrations in order and keeps private copies
 * of the codes, so that a replay can repeat both against another heap without parsing.
 * CompileCache holds finished records under one mutex, within a count and a byte limit, and drops
 * the least recently used first.
 */
#include "python/vm/compile.h"

#include <algorithm>
#include <unordered_map>

#include "kernel/meter.h"
#include "python/compiler/compiler.h"
#include "python/front/parser.h"
#include "python/heap/heap.h"

namespace tw::py {

// A failure does not stop the compiler here: the error is recorded, kNoSymbol stands in for the
// symbol, and finish_compilation turns the error into the result.
std::uint32_t HeapCodeHost::intern(std::string_view name) {
    auto symbol = heap_.symbols.intern(name, meter_);
    if (symbol) return *symbol;
    record(std::move(symbol.error()));
    return kNoSymbol;
}

std::uint32_t HeapCodeHost::reserve_code_id() {
    auto id = heap_.code_table.reserve(meter_);
    if (id) return *id;
    record(std::move(id.error()));
    return kNoCodeId;
}

void HeapCodeHost::store_code(std::uint32_t id, CodeObjectPtr code) { heap_.code_table.store(id, std::move(code)); }

namespace {

// Charges the compilation of `source` once the compiler has given `code`, and tells the outcome.
PyResult<CompiledModule> finish_compilation(HeapCodeHost& host, ResourceMeter& meter, std::string_view source,
                                            Result<CodeObjectPtr, SyntaxError> code) {
    // Charged before the outcome is looked at, so source with a syntax error costs as much as
    // source that compiles.
    bool charged = meter.charge_cpu(compile_cost(source));
    // A refused memory charge also stops the meter: it is reported as the cause.
    if (host.first_error) return fail(std::move(*host.first_error));
    if (!charged) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    // A syntax error travels inside a successful PyResult; the outer result fails only for host
    // errors and the resource limit. Callers have to test both levels.
    if (!code) return CompiledModule(std::unexpected(std::move(code.error())));
    return CompiledModule(std::move(*code));
}

}  // namespace

PyResult<CompiledModule> compile_module_source(Heap& heap, ResourceMeter& meter, std::string_view source) {
    HeapCodeHost host(heap, meter);
    auto code = compile_source(source, host);
    return finish_compilation(host, meter, source, std::move(code));
}

PyResult<CompiledModule> compile_module_tokens(Heap& heap, ResourceMeter& meter, std::string_view source,
                                               TokenList tokens) {
    HeapCodeHost host(heap, meter);
    auto tree = py_parse_module(std::move(tokens));
    // A parse failure takes the same exit as a finished compilation, so it is charged too.
    // `source` serves only for that charge; the tree comes from the tokens.
    if (!tree) return finish_compilation(host, meter, source, std::unexpected(std::move(tree.error())));
    auto code = compile_module(*tree, host);
    return finish_compilation(host, meter, source, std::move(code));
}

// ---------------------------------------------------------------------------------------------
// Recording and replaying compilations

namespace {

// Passes every request on to the heap's host and notes, in order, the names interned and the
// code objects registered (by address only: holding them would keep the table's sweep from
// freeing one the compiler dropped).
class RecordingCodeHost final : public CodeHost {
public:
    RecordingCodeHost(HeapCodeHost& inner, CompileRecord& record) : inner_(inner), record_(record) {}

    std::uint32_t intern(std::string_view name) override {
        std::uint32_t symbol = inner_.intern(name);
        // Repeated names are logged again, which keeps names[i] and symbols[i] in step with the
        // i-th false entry of `order`.
        record_.names.emplace_back(name);
        record_.symbols.push_back(symbol);
        record_.order.push_back(false);
        return symbol;
    }
    // Reservations are not logged: a replay reserves each id just before it stores the code.
    std::uint32_t reserve_code_id() override { return inner_.reserve_code_id(); }
    void store_code(std::uint32_t id, CodeObjectPtr code) override {
        // The address has to be read before the move below empties `code`.
        registered.push_back(code.get());
        record_.order.push_back(true);
        inner_.store_code(id, std::move(code));
    }
    bool failed() const override { return inner_.failed(); }

    std::vector<const CodeObject*> registered;

private:
    HeapCodeHost& inner_;
    CompileRecord& record_;
};

template <class T>
std::uint64_t vector_bytes(const std::vector<T>& v) {
    return v.size() * sizeof(T);
}

// An estimate for the cache's byte limit, from sizes rather than capacities. Child codes are left
// out, because take_codes counts each of them as an entry of its own.
std::uint64_t code_host_bytes(const CodeObject& code) {
    std::uint64_t bytes = sizeof(CodeObject) + vector_bytes(code.instructions) + vector_bytes(code.positions) +
                          vector_bytes(code.constants) + vector_bytes(code.call_sites) +
                          vector_bytes(code.functions) + vector_bytes(code.classes) +
                          vector_bytes(code.format_fields) + vector_bytes(code.flag_lists) +
                          vector_bytes(code.syntax_messages) + vector_bytes(code.handler_names) +
                          vector_bytes(code.parameters) + vector_bytes(code.default_indices);
    if (code.local_names) bytes += vector_bytes(*code.local_names);
    for (const CodeConstant& c : code.constants) bytes += c.text.size();
    for (const CallSiteInfo& s : code.call_sites) bytes += vector_bytes(s.keyword_names) + vector_bytes(s.flags);
    for (const std::vector<std::uint8_t>& flags : code.flag_lists) bytes += flags.size();
    for (const std::string& m : code.syntax_messages) bytes += m.size();
    return bytes;
}

// Turns what the recording host saw of a finished compilation into private copies of its code
// objects. False when the registered codes are not exactly the ones `module` reaches (a code the
// compiler built and dropped): such a compilation is not kept.
bool take_codes(const RecordingCodeHost& host, const CodeObjectPtr& module, CompileRecord& record) {
    // Maps a code's address to its place in the order of registration; an address registered twice
    // makes the record unusable.
    std::unordered_map<const CodeObject*, std::uint32_t> index;
    for (std::uint32_t i = 0; i < host.registered.size(); ++i)
        if (!index.emplace(host.registered[i], i).second) return false;
    // The module has to be registered last, since a replay takes the last code it makes as the
    // module.
    if (host.registered.empty() || host.registered.back() != module.get()) return false;
    record.codes.resize(host.registered.size());
    std::uint64_t reached = 0;
    for (std::uint32_t i = 0; i < host.registered.size(); ++i) {
        auto copy = std::make_shared<CodeObject>(*host.registered[i]);
        // An id belongs to the heap that gave it out, so the copy carries none until a replay
        // reserves a new one.
        copy->id = kNoCodeId;
        std::vector<std::uint32_t>& children = record.codes[i].children;
        auto adopt = [&](CodeObjectPtr& child) {
            auto it = child ? index.find(child.get()) : index.end();
            // A child must be registered before its parent. Only then is its private copy already
            // in record.codes, and only then can a replay, which works in the same order, find it
            // made.
            if (it == index.end() || it->second >= i) return false;
            children.push_back(it->second);
            child = record.codes[it->second].code;
            ++reached;
            return true;
        };
        // Functions first, then classes: a replay reads `children` back in this order.
        for (FunctionInfo& f : copy->functions)
            if (!adopt(f.code)) return false;
        for (ClassInfo& k : copy->classes)
            if (!adopt(k.code)) return false;
        record.host_bytes += code_host_bytes(*copy) + vector_bytes(children);
        record.codes[i].code = std::move(copy);
    }
    // Every code but the module's is the child of exactly one other.
    return reached + 1 == host.registered.size();
}

// Rewrites every symbol of `code` through `to_new`.
void remap_symbols(CodeObject& code, const std::unordered_map<std::uint32_t, std::uint32_t>& to_new) {
    // Each field must pass through here once only. With 3 mapped to 5 and 5 to 3, a second pass
    // would turn a rewritten 5 back into 3. Symbols without an entry stay as they are.
    auto map = [&](std::uint32_t& symbol) {
        if (auto it = to_new.find(symbol); it != to_new.end()) symbol = it->second;
    };
    // For PopExcept the flag decides whether `a` holds a symbol, so the opcode alone is not
    // enough.
    for (Instruction& in : code.instructions)
        if (opcode_takes_symbol(in.op) || (in.op == PyOpcode::PopExcept && (in.flag == 1 || in.flag == 3)))
            map(in.a);
    for (CallSiteInfo& site : code.call_sites)
        for (KeywordName& k : site.keyword_names)
            if (k.present) map(k.symbol);
    for (FunctionInfo& f : code.functions) map(f.name);
    for (ClassInfo& k : code.classes) map(k.name);
    for (ParamSlot& p : code.parameters) map(p.symbol);
    // Copying a CodeObject copies only the pointer to this vector, so the recorded code still
    // shares it. A new vector is built because writing in place would change the record.
    if (code.local_names) {
        auto names = std::make_shared<std::vector<std::uint32_t>>(*code.local_names);
        for (std::uint32_t& s : *names) map(s);
        code.local_names = std::move(names);
    }
}

}  // namespace

PyResult<CompiledModule> compile_module_recorded(Heap& heap, ResourceMeter& meter, std::string_view source,
                                                 TokenList tokens, CompileRecord& record) {
    HeapCodeHost heap_host(heap, meter);
    RecordingCodeHost host(heap_host, record);
    record.token_count = tokens.size();
    auto tree = py_parse_module(std::move(tokens));
    if (!tree) return finish_compilation(heap_host, meter, source, std::unexpected(std::move(tree.error())));
    auto code = compile_module(*tree, host);
    record.source = source;
    record.complete = code && !heap_host.first_error && take_codes(host, code, record);
    // take_codes can give up halfway and leave some entries filled, so the partial copies are
    // dropped.
    if (!record.complete) record.codes.clear();
    // Adds to the bytes take_codes has already summed for the codes; `order` is counted at one bit
    // an entry.
    record.host_bytes += source.size() + record.names.size() * sizeof(std::string) + vector_bytes(record.symbols) +
                         record.order.size() / 8 + sizeof(CompileRecord);
    for (const std::string& name : record.names) record.host_bytes += name.size();
    return finish_compilation(heap_host, meter, source, std::move(code));
}

// Needs a complete record: the children's indices and the final made.back() rely on the checks of
// take_codes.
PyResult<CompiledModule> replay_compilation(Heap& heap, ResourceMeter& meter, const CompileRecord& record) {
    HeapCodeHost host(heap, meter);
    std::vector<std::uint32_t> symbols;
    symbols.reserve(record.names.size());
    // Symbols are remapped only once an intern has given another symbol than the recorded one.
    bool same_symbols = true;
    std::unordered_map<std::uint32_t, std::uint32_t> to_new;
    // Counts the symbols already entered in `to_new`, so each code adds only those interned since
    // the last one. If 4, 7 were recorded and 4, 9 come back, the next code enters 4 to 4 and 7 to
    // 9. Codes made before the first difference hold only symbols that matched.
    std::size_t mapped = 0;
    // Held until the end, as the compiler's builders hold the codes it registers.
    std::vector<CodeObjectPtr> made;
    made.reserve(record.codes.size());
    for (bool registers : record.order) {
        if (!registers) {
            std::size_t i = symbols.size();
            symbols.push_back(host.intern(record.names[i]));
            same_symbols = same_symbols && symbols[i] == record.symbols[i];
            continue;
        }
        // One code is pushed per registration, so made.size() is the index of the code now due.
        const CompileRecord::RecordedCode& recorded = record.codes[made.size()];
        auto code = std::make_shared<CodeObject>(*recorded.code);
        std::size_t child = 0;
        for (FunctionInfo& f : code->functions) f.code = made[recorded.children[child++]];
        for (ClassInfo& k : code->classes) k.code = made[recorded.children[child++]];
        if (!same_symbols) {
            for (; mapped < symbols.size(); ++mapped) to_new[record.symbols[mapped]] = symbols[mapped];
            remap_symbols(*code, to_new);
        }
        code->id = host.reserve_code_id();
        CodeObjectPtr shared = std::move(code);
        // Without an id the code is not stored, but it is still pushed below to keep the later
        // indices right; the recorded error surfaces in finish_compilation.
        if (shared->id != kNoCodeId) host.store_code(shared->id, shared);
        made.push_back(std::move(shared));
    }
    CodeObjectPtr module = made.back();
    made.clear();
    // Charges the recorded source, so a replay pays the same compile cost as a real compilation.
    return finish_compilation(host, meter, record.source, Result<CodeObjectPtr, SyntaxError>(std::move(module)));
}

CompileCache& CompileCache::instance() {
    static CompileCache cache;
    return cache;
}

// Hashes at most the first and last 64 bytes plus the length, so long sources stay cheap. For 100
// bytes the pieces are 0 to 63 and 36 to 99. Sources that differ only in the middle can share a
// key, hence the full comparison in find and insert.
std::size_t CompileCache::key_of(std::string_view source) {
    constexpr std::size_t kEdge = 64;
    std::size_t key = std::hash<std::string_view>{}(source.substr(0, kEdge)) ^ (source.size() * 0xC2B2AE3D27D4EB4Full);
    if (source.size() > kEdge)
        key ^= std::hash<std::string_view>{}(source.substr(source.size() - kEdge)) * 0x9E3779B97F4A7C15ull;
    return key;
}

CompileCache::Lookup CompileCache::find(std::string_view source, std::size_t key) {
    std::lock_guard lock(mutex_);
    // Walks from the newest entry to the oldest. A hit moves to the back, which leaves the least
    // recently used at the front for insert to evict.
    for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        if ((*it)->key != key || (*it)->source != source) continue;
        CompileRecordPtr hit = *it;
        entries_.erase(it);
        entries_.push_back(hit);
        return {std::move(hit), true};
    }
    // Tells the caller on a miss whether this key was asked for before. Only keys are remembered,
    // so another source with the same key counts as well.
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return {nullptr, true};
    if (seen_.size() < kMaxSeen) {
        seen_.push_back(key);
    } else {
        // Once full, `seen_` works as a ring in which the new key overwrites the oldest.
        seen_[next_seen_] = key;
        next_seen_ = (next_seen_ + 1) % kMaxSeen;
    }
    return {nullptr, false};
}

void CompileCache::insert(CompileRecordPtr record) {
    // A record larger than the whole budget is refused up front; otherwise the loop below would
    // empty the cache and still not make room. record->key must already be set, as
    // compile_module_recorded does not fill it in.
    if (!record || !record->complete || record->host_bytes > kMaxBytes) return;
    std::lock_guard lock(mutex_);
    for (const CompileRecordPtr& e : entries_)
        if (e->key == record->key && e->source == record->source) return;
    while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + record->host_bytes > kMaxBytes)) {
        // `bytes_` is the sum of host_bytes over the entries, so a record's host_bytes must not
        // change once it is inserted.
        bytes_ -= entries_.front()->host_bytes;
        entries_.pop_front();
    }
    bytes_ += record->host_bytes;
    entries_.push_back(std::move(record));
}

std::size_t CompileCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void CompileCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
    seen_.clear();
    // The ring position goes back with the emptied list, so that slot 0 is again the oldest when
    // it next fills up.
    next_seen_ = 0;
}

}  // namespace tw::py
