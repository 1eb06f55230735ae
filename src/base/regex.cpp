#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/panic.h"
#include "base/regex_linear.h"
#include "base/utf8.h"

namespace tw {

namespace {

// Fixed bounds of every match. The match limit caps the number of backtracking steps, the depth
// limit the nesting of backtracking points and the heap limit (KiB) the memory the interpreter
// may take for them; the JIT's own stack is capped separately. Together they keep any pattern,
// however pathological, from holding the worker for more than a moment.
constexpr std::uint32_t kMatchLimit = kRegexMatchLimit;
constexpr std::uint32_t kDepthLimit = 500'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

std::string engine_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return fmt::format("regular expression engine error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

RegexError match_error(int code) {
    RegexError e;
    switch (code) {
        case PCRE2_ERROR_MATCHLIMIT: e.kind = RegexError::Kind::MatchLimit; break;
        case PCRE2_ERROR_DEPTHLIMIT: e.kind = RegexError::Kind::DepthLimit; break;
        case PCRE2_ERROR_HEAPLIMIT: e.kind = RegexError::Kind::HeapLimit; break;
        default: e.kind = RegexError::Kind::Other; break;
    }
    e.message = engine_message(code);
    return e;
}

// The match context of this host thread: the limits above and a bounded JIT stack. A JIT stack
// must not be used by two threads at once, hence one per thread; nothing else is shared.
class MatchEnvironment {
public:
    MatchEnvironment() {
        context_ = pcre2_match_context_create(nullptr);
        expect(context_ != nullptr, "regex: cannot allocate a match context");
        pcre2_set_match_limit(context_, kMatchLimit);
        pcre2_set_depth_limit(context_, kDepthLimit);
        pcre2_set_heap_limit(context_, kHeapLimitKiB);
        // Without a stack of its own the JIT runs on a small fixed area of the machine stack,
        // which is bounded too; this one only gives it more room.
        stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
    }
    ~MatchEnvironment() {
        pcre2_match_context_free(context_);
        if (stack_ != nullptr) pcre2_jit_stack_free(stack_);
    }
    MatchEnvironment(const MatchEnvironment&) = delete;
    MatchEnvironment& operator=(const MatchEnvironment&) = delete;

    pcre2_match_context* context() const { return context_; }

private:
    pcre2_match_context* context_ = nullptr;
    pcre2_jit_stack* stack_ = nullptr;
};

pcre2_match_context* thread_match_context() {
    thread_local MatchEnvironment environment;
    return environment.context();
}

// The payer of this host thread's searches (RegexPayScope); none: every search runs under
// kMatchLimit at once.
thread_local RegexPayer* thread_payer = nullptr;

// The answer of a search whose payer refused to pay for more steps (no engine code).
constexpr int kRefusedCode = std::numeric_limits<int>::min();

RegexError refused_error() {
    RegexError e;
    e.kind = RegexError::Kind::Refused;
    e.message = "regular expression work exceeds the CPU budget";
    return e;
}

std::uint32_t match_options(MatchFlags flags) {
    std::uint32_t o = 0;
    if (flags.notbol) o |= PCRE2_NOTBOL;
    if (flags.noteol) o |= PCRE2_NOTEOL;
    if (flags.notempty) o |= PCRE2_NOTEMPTY;
    if (flags.notempty_atstart) o |= PCRE2_NOTEMPTY_ATSTART;
    return o;
}

}  // namespace

// The engine's compiled form of one source text under one set of compile flags, with its JIT
// code. Compiling, and above all the JIT, costs far more than most searches, so the expressions
// compiled from the same source and flags share it (see EngineStore); it is never changed once
// made, except for the JIT code of calls over part of a subject, added once on first need.
struct EngineCode {
    pcre2_code* code = nullptr;
    bool jit = false;
    mutable std::once_flag partial_jit;
    EngineCode() = default;
    EngineCode(const EngineCode&) = delete;
    EngineCode& operator=(const EngineCode&) = delete;
    ~EngineCode() { pcre2_code_free(code); }
};

struct RegexCode {
    std::shared_ptr<const EngineCode> engine;
    pcre2_code* code = nullptr;  // engine->code
    std::uint64_t id = 0;  // unique per compilation, never reused (keys the per-thread match data)
    std::string pattern;
    RegexOptions options;
    std::size_t groups = 0;
    bool jit = false;
    bool anchored = false;  // only the start offset is a start position
    bool windowed = true;   // start positions may be searched a window at a time
    bool cuttable = true;   // an engine call may see only the first part of a long subject
    std::vector<NamedGroup> names;  // sorted by name, then number
    // The expression in the linear-time engine's syntax, made on first need (none when it uses
    // a construct only the backtracking engine has).
    mutable std::once_flag linear_once;
    mutable std::optional<LinearSyntax> linear;
    mutable std::atomic<bool> linear_refused{false};  // the linear engine refused the translation

    RegexCode() = default;
    RegexCode(const RegexCode&) = delete;
    RegexCode& operator=(const RegexCode&) = delete;
    ~RegexCode() = default;
};

struct MatchScratch {
    pcre2_match_data* data = nullptr;
    ~MatchScratch() { pcre2_match_data_free(data); }
};

void MatchScratchDeleter::operator()(MatchScratch* scratch) const { delete scratch; }

namespace {

std::unique_ptr<MatchScratch, MatchScratchDeleter> make_scratch(const RegexCode& code) {
    std::unique_ptr<MatchScratch, MatchScratchDeleter> scratch(new MatchScratch);
    scratch->data = pcre2_match_data_create_from_pattern(code.code, nullptr);
    expect(scratch->data != nullptr, "regex: cannot allocate match data");
    return scratch;
}

std::atomic<std::uint64_t> next_code_id{1};

// The match data of the last few expressions this host thread matched with Regex::find,
// matches, full_match and the searches of a MatchCursor, kept so that repeated searches (one per
// line, or one per match of a walk) allocate nothing.
// Entries belong to one compiled expression each, keyed by its id: match data sized from that
// expression, whose retained backtracking frames grow in that expression's own steps, so the
// heap limit trips exactly where it would with fresh match data. The engine never calls back
// into this code during a match, so one entry is never used by two searches at once.
class ScratchCache {
public:
    ScratchCache() = default;
    ScratchCache(const ScratchCache&) = delete;
    ScratchCache& operator=(const ScratchCache&) = delete;

    MatchScratch& get(const RegexCode& code) {
        // A walk over many matches asks for the same expression's entry again and again.
        if (Entry& last = entries_[last_]; last.id == code.id && last.scratch) return *last.scratch;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].id == code.id && entries_[i].scratch) {
                last_ = i;
                return *entries_[i].scratch;
            }
        last_ = victim_;
        Entry& e = entries_[victim_];
        victim_ = (victim_ + 1) % entries_.size();
        e.scratch = make_scratch(code);
        e.id = code.id;
        return *e.scratch;
    }
    // Lets go of an expression's match data (after a failed match, which may have left a
    // large frame vector behind).
    void drop(const RegexCode& code) {
        for (Entry& e : entries_)
            if (e.id == code.id) {
                e.scratch.reset();
                e.id = 0;
            }
    }

private:
    struct Entry {
        std::uint64_t id = 0;
        std::unique_ptr<MatchScratch, MatchScratchDeleter> scratch;
    };
    std::array<Entry, 16> entries_;
    std::size_t victim_ = 0;
    std::size_t last_ = 0;  // the entry the last get answered
};

ScratchCache& thread_scratch() {
    thread_local ScratchCache cache;
    return cache;
}

}  // namespace

RegexPayScope::RegexPayScope(RegexPayer& payer) : saved_(thread_payer) { thread_payer = &payer; }

RegexPayScope::~RegexPayScope() { thread_payer = saved_; }

namespace {

// One call of the engine: the engine's answer (> 0 for a match, PCRE2_ERROR_NOMATCH, or another
// negative code). `start` must not be past the end of the subject.
int engine_call(const RegexCode& code, MatchScratch& scratch, std::string_view subject, std::size_t start,
                std::uint32_t options) {
    // The engine refuses a null pointer even with length 0 (a default string_view has one).
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
    pcre2_match_context* context = thread_match_context();
    int rc = pcre2_match(code.code, bytes, subject.size(), start, options, scratch.data, context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // The JIT ran out of its bounded stack; the interpreter, bounded by the depth and heap
        // limits instead, may still finish. Either way the answer stays the same expression's.
        rc = pcre2_match(code.code, bytes, subject.size(), start, options | PCRE2_NO_JIT, scratch.data,
                         context);
    }
    return rc;
}

// The engine's match limit bounds the steps at each start position, not the whole search, so a
// search from `start` runs as one or more engine calls, each over a window of start positions
// (the offset limit) whose worst work, its positions times its match limit, is known before it
// runs. The first call tries every position under a small limit that the caller's bytes pay
// for: kRegexFreeStepsPerByte steps a position, or more when the search was handed more
// (`free_steps`, as for a search from a single position). A position that needs more makes the
// limit grow fourfold while the window shrinks fourfold, so each later call costs about the same
// and is paid for before it runs; a window searched without a match lets the limit fall back
// and the window grow again, so only the positions that need many steps pay for them.
//
// A match found in a window is the one the whole search would find: positions are tried in order
// and each sees the whole subject. Expressions whose answer depends on where the engine call
// starts (\G, or verbs that end or redirect the scan over start positions) are searched over
// every remaining position in each call instead.

// The end of a window of `count` start positions from `pos`: the next start position (npos when
// the window reaches the end of the subject).
std::size_t window_end(std::string_view subject, std::size_t pos, std::uint64_t count, bool utf) {
    if (count > subject.size() - pos) return std::string_view::npos;
    std::size_t next = pos + static_cast<std::size_t>(count);
    // A start inside a character is no start position: go on to the next character.
    if (utf)
        while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    return next;
}

// ---- the linear-time engine ---------------------------------------------------------------------
//
// A search whose start positions each need steps in proportion to the subject costs the
// backtracking engine the square of the subject. The linear-time engine (RE2) tells in one pass
// whether and where the leftmost match starts, for the expressions it reads as the backtracking
// engine does (base/regex_linear.h); the backtracking engine then matches from that position
// alone, which gives the match its end and groups exactly as a search over every position would.
// A search switches over once what it has paid and is about to pay for backtracking steps reaches
// what the linear engine is charged for the rest of the subject (or, when that charge allows for
// a program whose states overflow their memory, a few passes of the engine over it), and when the
// backtracking engine reaches one of its limits; each engine is charged for the work it does.

// The memory each form of the linear engine may take for its program and its cached automaton
// states; beyond it the engine rebuilds states as it goes (slower, never larger).
constexpr std::int64_t kLinearMemory = std::int64_t{1} << 20;
// A linear search pays per byte of the subject it may read: one unit for kLinearBytesPerUnit
// bytes through cached automaton states, plus a unit for kLinearInstructionsPerUnit of the
// program's instructions for each byte (what building a state a byte costs when the states do not
// fit its memory). Compiling the forms of an expression pays kLinearCompileUnits, and as many
// units as kLinearCompileUnitsPerInstruction says for each instruction of its programs.
constexpr std::uint64_t kLinearBytesPerUnit = 16;
constexpr std::uint64_t kLinearInstructionsPerUnit = 4;
constexpr std::uint64_t kLinearCompileUnits = 256;
constexpr std::uint64_t kLinearCompileUnitsPerInstruction = 16;

// Tests make every eligible search take the linear engine from its first position.
thread_local bool thread_prefer_linear = false;

// The translation of an expression into the linear engine's syntax, made once per compiled
// expression (nothing when it has none).
const std::optional<LinearSyntax>& linear_syntax_of(const RegexCode& code) {
    std::call_once(code.linear_once, [&] { code.linear = linear_syntax(code.pattern, code.options); });
    return code.linear;
}

// The compiled forms of one expression for the linear engine: for subjects without a final "\n",
// and, when the expression has a "$" that may match before a final "\n", for subjects whose only
// "\n" is their last byte.
struct LinearForms {
    std::uint64_t id = 0;  // the compiled expression's (0: an empty entry)
    std::unique_ptr<re2::RE2> end;
    std::unique_ptr<re2::RE2> newline;
    std::uint64_t program = 0;  // the larger form's instructions
};

// The forms of the last few expressions this host thread searched through the linear engine:
// their automaton states grow with use up to kLinearMemory each, so only a fixed number are kept,
// and an expression whose forms were dropped compiles (and pays for) them again.
class LinearCache {
public:
    // The forms of `code` (whose translation exists), compiled when missing; `compiled_units` is
    // set to what compiling them now cost, 0 when they were kept.
    LinearForms& get(const RegexCode& code, const LinearSyntax& syntax, std::uint64_t& compiled_units) {
        compiled_units = 0;
        for (LinearForms& e : entries_)
            if (e.id == code.id) return e;
        LinearForms& e = entries_[victim_];
        victim_ = (victim_ + 1) % entries_.size();
        e = LinearForms{};
        re2::RE2::Options ro;
        ro.set_log_errors(false);
        ro.set_encoding(code.options.utf ? re2::RE2::Options::EncodingUTF8 : re2::RE2::Options::EncodingLatin1);
        ro.set_never_capture(true);
        ro.set_max_mem(kLinearMemory);
        std::uint64_t instructions = 0;
        const auto form = [&](std::string_view dollar) -> std::unique_ptr<re2::RE2> {
            std::string text;
            std::string_view rest = syntax.pattern;
            for (std::size_t at; (at = rest.find(kDollarMarker)) != std::string_view::npos;) {
                text.append(rest.substr(0, at));
                text.append(dollar);
                rest.remove_prefix(at + kDollarMarker.size());
            }
            text.append(rest);
            auto re = std::make_unique<re2::RE2>(text, ro);
            if (!re->ok()) return nullptr;
            const auto size = static_cast<std::uint64_t>(re->ProgramSize());
            instructions += size;
            e.program = std::max(e.program, size);
            return re;
        };
        e.end = form("\\z");
        if (syntax.final_newline_form) e.newline = form("(?m:$)");
        e.id = code.id;
        compiled_units = kLinearCompileUnits + instructions * kLinearCompileUnitsPerInstruction;
        return e;
    }

private:
    std::array<LinearForms, 4> entries_;
    std::size_t victim_ = 0;
};

LinearCache& thread_linear_cache() {
    thread_local LinearCache cache;
    return cache;
}

std::uint64_t linear_units(const LinearForms& forms, std::uint64_t bytes) {
    return 1 + bytes / kLinearBytesPerUnit + bytes * forms.program / kLinearInstructionsPerUnit;
}

// What a search pays for backtracking before it goes on through the linear engine: the linear
// engine's charge, or, when its program is large, what a pass through cached states over the
// subject costs kLinearSwitchFactor times (its states rarely overflow their memory, and the charge
// for when they do would otherwise hold many searches in the slower engine).
constexpr std::uint64_t kLinearSwitchFactor = 4;

std::uint64_t switch_units(const LinearForms& forms, std::uint64_t bytes) {
    return std::min(linear_units(forms, bytes), kLinearSwitchFactor * (1 + bytes / kLinearBytesPerUnit));
}

bool all_ascii(std::string_view subject) {
    std::uint8_t any = 0;
    for (const char c : subject) any |= static_cast<std::uint8_t>(c);
    return any < 0x80;
}

// Whether a search of `subject` from `pos` with `options` may go through the linear engine: more
// than one start position, options the linear engine has counterparts of, and a subject on which
// the two engines read the expression alike from the character before `pos` on (all the linear
// engine reads).
bool linear_fits(const RegexCode& code, const LinearSyntax& syntax, std::string_view subject, std::size_t pos,
                 std::uint32_t options) {
    constexpr std::uint32_t kUnsupported =
        PCRE2_NOTBOL | PCRE2_NOTEOL | PCRE2_NOTEMPTY | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_PARTIAL_HARD;
    if ((options & kUnsupported) != 0 || code.anchored || !code.windowed) return false;
    // Back to the start of the character before `pos` (a byte that is no character start, or a
    // longer run of continuation bytes, fails the checks below).
    std::size_t from = pos;
    if (from > 0) --from;
    for (int i = 0; i < 3 && from > 0 && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80; ++i) --from;
    const std::string_view read = subject.substr(from);
    if (syntax.ascii_subject ? !all_ascii(read) : code.options.utf && !utf8_valid(read)) return false;
    if (!syntax.final_newline_form || subject.empty() || subject.back() != '\n' || pos >= subject.size()) return true;
    return std::memchr(subject.data() + pos, '\n', subject.size() - 1 - pos) == nullptr;
}

// The form of `forms` for `subject` (one that linear_fits), null when it did not compile.
const re2::RE2* linear_form(const LinearForms& forms, const LinearSyntax& syntax, std::string_view subject) {
    if (!syntax.final_newline_form || subject.empty() || subject.back() != '\n') return forms.end.get();
    return forms.newline.get();
}

// What a search hands the linear engine: the form for its subject, and the forms it belongs to.
struct LinearChoice {
    const re2::RE2* form = nullptr;
    const LinearForms* forms = nullptr;
};

// Decides when a search leaves the backtracking engine for the linear one (see above).
class LinearSwitch {
public:
    LinearSwitch(const RegexCode& code, std::string_view subject, std::size_t start, std::uint32_t options,
                 RegexPayer& payer)
        : code_(code), subject_(subject), options_(options), payer_(payer) {
        // A search that starts inside a character reads it as bytes that are not UTF-8.
        if (code.options.utf && start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
            state_ = State::No;
    }

    // The linear form to search with from `pos` instead of paying `units` for more steps.
    std::optional<LinearChoice> instead_of(std::size_t pos, std::uint64_t units) {
        if (state_ == State::No) return std::nullopt;
        spent_ += units;
        const std::uint64_t bytes = subject_.size() - pos;
        // Before the forms are compiled their size is unknown: at least a byte's share is paid.
        if (!thread_prefer_linear && spent_ < 1 + bytes / kLinearBytesPerUnit) return std::nullopt;
        if (!decide(pos)) return std::nullopt;
        if (!thread_prefer_linear && spent_ < switch_units(*choice_.forms, bytes)) return std::nullopt;
        used_ = true;
        return choice_;
    }

    // The linear form to search with from where the backtracking engine gave up with `rc` (an
    // engine limit), unless the linear engine already answered.
    std::optional<LinearChoice> after_limit(int rc, std::size_t pos) {
        if (used_ || state_ == State::No) return std::nullopt;
        if (rc != PCRE2_ERROR_MATCHLIMIT && rc != PCRE2_ERROR_DEPTHLIMIT && rc != PCRE2_ERROR_HEAPLIMIT &&
            rc != PCRE2_ERROR_JIT_STACKLIMIT)
            return std::nullopt;
        if (!decide(pos)) return std::nullopt;
        used_ = true;
        return choice_;
    }

private:
    // Whether the linear engine may answer this search from `pos` (the first position asked
    // about; later ones lie after it), its forms compiled once that is known.
    bool decide(std::size_t pos) {
        if (state_ == State::Unknown) {
            state_ = State::No;
            const auto& syntax = linear_syntax_of(code_);
            if (!syntax || code_.linear_refused.load(std::memory_order_relaxed) ||
                !linear_fits(code_, *syntax, subject_, pos, options_))
                return false;
            std::uint64_t compiled_units = 0;
            const LinearForms& forms = thread_linear_cache().get(code_, *syntax, compiled_units);
            // Compiling is paid at once; when it cannot be, the search stays with the backtracking
            // engine (and the payer refuses it too once the budget is spent).
            if (compiled_units > 0 && !payer_.pay(compiled_units)) return false;
            choice_.forms = &forms;
            choice_.form = linear_form(forms, *syntax, subject_);
            // An expression the linear engine refuses (too large, or a construct it reads
            // otherwise) is never compiled for it again.
            if (choice_.form != nullptr)
                state_ = State::Yes;
            else
                code_.linear_refused.store(true, std::memory_order_relaxed);
        }
        return state_ == State::Yes;
    }

    enum class State : std::uint8_t { Unknown, Yes, No };
    const RegexCode& code_;
    std::string_view subject_;
    std::uint32_t options_;
    RegexPayer& payer_;
    State state_ = State::Unknown;
    LinearChoice choice_;
    std::uint64_t spent_ = 0;
    bool used_ = false;
};

// A search from `pos` through the linear engine: where the leftmost match starts, then the
// backtracking engine's match from there alone. Each call of either engine is paid first.
int linear_match(const RegexCode& code, const LinearChoice& linear, MatchScratch& scratch, std::string_view subject,
                 std::size_t pos, std::uint32_t options, RegexPayer& payer) {
    pcre2_match_context* context = thread_match_context();
    const re2::StringPiece text(subject.data() ? subject.data() : "", subject.size());
    const std::size_t search_start = pos;
    for (;;) {
        if (!payer.pay(linear_units(*linear.forms, subject.size() - pos))) return kRefusedCode;
        re2::StringPiece found;
        if (!linear.form->Match(text, pos, subject.size(), re2::RE2::UNANCHORED, &found, 1)) return PCRE2_ERROR_NOMATCH;
        const auto at = static_cast<std::size_t>(found.data() - text.data());
        std::uint32_t call_options = options;
        if (at != search_start) call_options &= ~std::uint32_t{PCRE2_NOTEMPTY_ATSTART};  // it holds at the start only
        std::uint64_t limit = std::min<std::uint64_t>(kMatchLimit, 64 + 4 * std::uint64_t{found.size()});
        int rc = PCRE2_ERROR_NOMATCH;
        for (;;) {
            if (!payer.pay(std::max<std::uint64_t>(1, limit / kRegexStepsPerUnit))) {
                rc = kRefusedCode;
                break;
            }
            pcre2_set_match_limit(context, static_cast<std::uint32_t>(limit));
            pcre2_set_offset_limit(context, at);
            rc = engine_call(code, scratch, subject, at, call_options);
            pcre2_set_offset_limit(context, PCRE2_UNSET);
            if (rc != PCRE2_ERROR_MATCHLIMIT || limit >= kMatchLimit) break;
            limit = std::min<std::uint64_t>(limit * 4, kMatchLimit);
        }
        pcre2_set_match_limit(context, kMatchLimit);
        if (rc != PCRE2_ERROR_NOMATCH) return rc;
        // Only a match the options refuse (an empty one at the search start) or one of the
        // linear engine's own (^ after a final newline) starts there: on from the next character.
        if (at >= subject.size()) return PCRE2_ERROR_NOMATCH;
        pos = at + 1;
        if (code.options.utf)
            while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    }
}

// An engine call may spend work the match limit does not count: a repeat of one character or
// class, or a lookahead, scans the rest of the subject from each start position it is tried at.
// On a long subject each call therefore sees only the subject up to a cut a bounded distance
// (the reach) beyond its first start position, with its start positions before the cut, and runs
// in hard partial mode: a call whose matching reaches the cut says so instead of answering, and
// since the positions before that one were tried in full without reaching it, the search goes on
// from there. When the first position itself reaches the cut, the reach grows fourfold for that
// position alone, paid for first once the caller's bytes no longer cover it, and falls back as
// the search moves on. Calls at the first limit and reach try each position at most twice and are
// paid for by the caller's bytes; the match limit grows and falls back as for a short subject.
constexpr std::uint64_t kCutReach = 256;
// Bytes seen by each start position of a raised reach that one unit of CPU work pays for.
constexpr std::uint64_t kScanBytesPerUnit = 32;

// The end of the part of the subject a call sees: `want` moved past the rest of a character.
std::size_t cut_at(std::string_view subject, std::uint64_t want, bool utf) {
    if (want >= subject.size()) return subject.size();
    std::size_t cut = static_cast<std::size_t>(want);
    // A character has at most three continuation bytes; more are not part of one.
    for (int i = 0; utf && i < 3 && cut < subject.size() && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80; ++i)
        ++cut;
    return cut;
}

int engine_match_cut(const RegexCode& code, MatchScratch& scratch, std::string_view subject, std::size_t start,
                     std::uint32_t options, std::uint64_t first_limit, std::uint64_t free_steps,
                     RegexPayer& payer) {
    pcre2_match_context* context = thread_match_context();
    const std::uint64_t ceiling = kMatchLimit;
    const bool utf = code.options.utf;
    // The worst work of a call at the first limit and reach: in steps, all positions of the
    // search at the first limit (as the first call of a short subject); in scanned bytes, a reach
    // of positions that each see the reach.
    const std::uint64_t step_quantum = (std::uint64_t{subject.size() - start} + 1) * first_limit;
    const std::uint64_t scan_quantum = kCutReach * kCutReach;
    std::size_t pos = start;
    std::uint64_t limit = first_limit;
    std::uint64_t reach = kCutReach;
    std::uint64_t window = kCutReach;
    std::uint64_t free_scan = 3 * free_steps;
    bool retried = false;  // the call before hit the match limit
    LinearSwitch linear(code, subject, start, options, payer);
    int rc = PCRE2_ERROR_NOMATCH;
    for (;;) {
        const std::size_t cut = cut_at(subject, std::uint64_t{pos} + reach, utf);
        const bool whole = cut == subject.size();
        const std::uint64_t left = std::uint64_t{subject.size() - pos} + 1;  // the end is a position too
        const std::uint64_t count = std::min<std::uint64_t>(window, whole ? left : cut - pos);
        const bool to_end = count >= left;
        std::uint64_t cost = limit > first_limit || retried ? count * limit / kRegexStepsPerUnit : 0;
        if (reach > kCutReach) {
            // Seeing further (a long match or two) is paid for by the caller's bytes while they
            // last.
            const std::uint64_t seen = count * (cut - pos);
            if (seen <= free_scan)
                free_scan -= seen;
            else
                cost += std::max<std::uint64_t>(1, seen / kScanBytesPerUnit);
        }
        if (cost > 0) {
            if (const auto choice = linear.instead_of(pos, cost)) {
                rc = linear_match(code, *choice, scratch, subject, pos, options, payer);
                break;
            }
            if (!payer.pay(cost)) {
                rc = kRefusedCode;
                break;
            }
        }
        std::uint32_t call_options = options;
        if (!whole) {
            // The cut is no end of the subject: $ must not fail there for want of one.
            call_options = (call_options & ~std::uint32_t{PCRE2_NOTEOL}) | PCRE2_PARTIAL_HARD;
            std::call_once(code.engine->partial_jit, [&] {
                if (code.jit) pcre2_jit_compile(code.code, PCRE2_JIT_PARTIAL_HARD);
            });
        }
        pcre2_set_match_limit(context, static_cast<std::uint32_t>(limit));
        pcre2_set_offset_limit(context, to_end ? PCRE2_UNSET : pos + static_cast<std::size_t>(count) - 1);
        rc = engine_call(code, scratch, subject.substr(0, cut), pos, call_options);
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        if (rc >= 0) break;
        bool narrowed = false;
        retried = rc == PCRE2_ERROR_MATCHLIMIT;
        if (rc == PCRE2_ERROR_NOMATCH) {
            // No position of the window matched: on after it, with the first limit and reach again.
            if (to_end) break;
            const std::size_t next = window_end(subject, pos, count, utf);
            if (next == std::string_view::npos) break;
            pos = next;
            options &= ~std::uint32_t{PCRE2_NOTEMPTY_ATSTART};  // it held at the search start only
            limit = std::max(first_limit, limit / 4);
            reach = std::max(kCutReach, reach / 4);
        } else if (rc == PCRE2_ERROR_PARTIAL) {
            const std::size_t reached = pcre2_get_ovector_pointer(scratch.data)[0];
            if (reached > pos) {
                // The positions before it failed without reaching the cut.
                pos = reached;
                options &= ~std::uint32_t{PCRE2_NOTEMPTY_ATSTART};
                reach = std::max(kCutReach, reach / 4);
            } else {
                // The first position reaches the cut: it alone sees further.
                reach *= 4;
                window = 1;
                narrowed = true;
            }
        } else if (rc == PCRE2_ERROR_MATCHLIMIT) {
            if (limit < ceiling) {
                limit = std::min(limit * 4, ceiling);
            } else if (count > 1) {
                window = std::max<std::uint64_t>(1, count / 4);
                narrowed = true;
            } else {
                break;  // one position needs more than the engine's limit allows
            }
        } else {
            break;
        }
        if (!narrowed) window = std::max<std::uint64_t>(1, std::min(step_quantum / limit, scan_quantum / reach));
    }
    pcre2_set_match_limit(context, static_cast<std::uint32_t>(ceiling));
    if (const auto choice = linear.after_limit(rc, pos)) rc = linear_match(code, *choice, scratch, subject, pos, options, payer);
    return rc;
}

int engine_match(const RegexCode& code, MatchScratch& scratch, std::string_view subject, std::size_t start,
                 std::uint32_t options, std::uint64_t free_steps) {
    RegexPayer* payer = thread_payer;
    if (payer == nullptr) return engine_call(code, scratch, subject, start, options);
    pcre2_match_context* context = thread_match_context();
    const std::uint64_t ceiling = kMatchLimit;
    const bool single = code.anchored || (options & PCRE2_ANCHORED) != 0;
    // Start positions from `pos` to the end of the subject (the end itself is one).
    const auto positions_from = [&](std::size_t pos) -> std::uint64_t {
        return single ? 1 : std::uint64_t{subject.size() - pos} + 1;
    };
    const bool windowed = code.windowed && !single;
    LinearSwitch linear(code, subject, start, options, *payer);
    if (thread_prefer_linear && !single)
        if (const auto choice = linear.instead_of(start, 0))
            return linear_match(code, *choice, scratch, subject, start, options, *payer);
    const std::uint64_t all = positions_from(start);
    const std::uint64_t first_limit =
        std::min(std::max(kRegexFreeStepsPerByte, free_steps / all), ceiling);
    if (windowed && code.cuttable && (options & PCRE2_ENDANCHORED) == 0 && subject.size() - start > kCutReach)
        return engine_match_cut(code, scratch, subject, start, options, first_limit, free_steps, *payer);

    // The first call: every position, paid for by the caller's bytes.
    pcre2_set_match_limit(context, static_cast<std::uint32_t>(first_limit));
    int rc = engine_call(code, scratch, subject, start, options);
    std::size_t pos = start;
    std::uint64_t limit = first_limit;
    std::uint64_t window = all;
    // The worst work of each later call, in steps: its window times its limit.
    std::uint64_t quantum = all * first_limit;
    while (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_NOMATCH) {
        const std::uint64_t left = positions_from(pos);
        if (rc == PCRE2_ERROR_NOMATCH) {
            // The window held no match: the search goes on after it with a lower limit.
            if (window >= left) break;
            const std::size_t next = window_end(subject, pos, window, code.options.utf);
            if (next == std::string_view::npos) break;
            pos = next;
            options &= ~std::uint32_t{PCRE2_NOTEMPTY_ATSTART};  // it held at the search start only
            limit = std::max(first_limit, limit / 4);
            window = std::max<std::uint64_t>(1, quantum / limit);
        } else if (limit < ceiling) {
            // A position in the window needs more steps: fewer positions, more steps each.
            limit = std::min(windowed ? limit * 4 : std::max<std::uint64_t>(limit * 4, 256), ceiling);
            if (windowed) window = std::max<std::uint64_t>(1, quantum / limit);
        } else if (windowed && std::min(window, left) > 1) {
            // At the engine's own limit: narrow down to the position that needs more.
            window = std::max<std::uint64_t>(1, std::min(window, left) / 4);
        } else {
            break;  // one position needs more than the engine's limit allows
        }
        if (!windowed) window = left;
        const std::uint64_t cost = std::min(window, left) * limit;
        quantum = std::max(quantum, cost);
        const std::uint64_t units = std::max<std::uint64_t>(1, cost / kRegexStepsPerUnit);
        if (!single)
            if (const auto choice = linear.instead_of(pos, units)) {
                rc = linear_match(code, *choice, scratch, subject, pos, options, *payer);
                break;
            }
        if (!payer->pay(units)) {
            rc = kRefusedCode;
            break;
        }
        pcre2_set_match_limit(context, static_cast<std::uint32_t>(limit));
        const bool last = window >= left;
        pcre2_set_offset_limit(context, last ? PCRE2_UNSET : pos + static_cast<std::size_t>(window) - 1);
        rc = engine_call(code, scratch, subject, pos, options);
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        if (rc == PCRE2_ERROR_NOMATCH && last) break;
    }
    pcre2_set_match_limit(context, static_cast<std::uint32_t>(ceiling));
    if (const auto choice = linear.after_limit(rc, pos)) rc = linear_match(code, *choice, scratch, subject, pos, options, *payer);
    return rc;
}

// The steps a search from `start` gets for the bytes it is handed.
std::uint64_t subject_steps(std::string_view subject, std::size_t start) {
    return 2 + (subject.size() - std::min(start, subject.size()));
}

RegexError search_error(int rc) { return rc == kRefusedCode ? refused_error() : match_error(rc); }

}  // namespace

// One search with the thread's match data for the expression.
Result<std::optional<Match>, RegexError> Regex::run_cached(std::string_view subject, std::size_t start,
                                                           std::uint32_t options) const {
    if (start > subject.size()) return std::optional<Match>{};
    ScratchCache& cache = thread_scratch();
    auto r = run(code_, cache.get(*code_), subject, start, options, subject_steps(subject, start));
    if (!r) cache.drop(*code_);
    return r;
}

// One search. Answers nullopt for no match and for a start past the end of the subject.
Result<std::optional<Match>, RegexError> Regex::run(
    const std::shared_ptr<const RegexCode>& code, MatchScratch& scratch, std::string_view subject,
    std::size_t start, std::uint32_t options, std::uint64_t free_steps) {
    Match m;
    auto found = run_into(m, code, scratch, subject, start, options, free_steps);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<Match>{};
    return std::optional<Match>(std::move(m));
}

// One search into `m` (reusing its storage). Answers false for no match and for a start past the
// end of the subject, leaving `m` as it was.
Result<bool, RegexError> Regex::run_into(Match& m, const std::shared_ptr<const RegexCode>& code,
                                         MatchScratch& scratch, std::string_view subject,
                                         std::size_t start, std::uint32_t options,
                                         std::uint64_t free_steps) {
    if (start > subject.size()) return false;
    const int rc = engine_match(*code, scratch, subject, start, options, free_steps);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return std::unexpected(search_error(rc));
    // The match data was sized from the pattern, so every group has its pair (rc > 0).
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scratch.data);
    const std::uint32_t pairs = pcre2_get_ovector_count(scratch.data);
    m.groups_.assign(code->groups + 1, Span{});
    for (std::size_t i = 0; i < m.groups_.size() && i < pairs && i < static_cast<std::size_t>(rc);
         ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) continue;
        m.groups_[i] = Span{ovector[2 * i], ovector[2 * i + 1]};
    }
    if (m.code_ != code) m.code_ = code;
    return true;
}

std::string error_text(const RegexError& error) {
    if (error.kind == RegexError::Kind::Compile)
        return fmt::format("{} at offset {}", error.message, error.offset);
    return error.message;
}

Span Match::named(std::string_view name) const {
    if (!code_) return Span{};
    for (const NamedGroup& g : code_->names) {
        if (g.name == name && g.number < groups_.size() && groups_[g.number].matched())
            return groups_[g.number];
    }
    return Span{};
}

namespace {

// With Unicode properties the engine reads [:upper:] and [:lower:] as \p{Lu} and \p{Ll}, which
// caseless matching leaves alone, so `-i '[[:upper:]]'` would miss "a". Under caseless matching
// both become \p{L&} (any cased letter), as case-insensitive matching means. `shifts` records,
// for each replacement, the rewritten offset after it and how many bytes shorter the text is
// there, so that compile error offsets can be given in the caller's pattern.
struct Rewritten {
    std::string pattern;
    std::vector<std::pair<std::size_t, std::size_t>> shifts;
};

std::optional<Rewritten> caseless_posix_classes(std::string_view pattern) {
    if (pattern.find("[:upper:]") == std::string_view::npos && pattern.find("[:lower:]") == std::string_view::npos &&
        pattern.find("[:^upper:]") == std::string_view::npos && pattern.find("[:^lower:]") == std::string_view::npos)
        return std::nullopt;
    Rewritten out;
    std::size_t removed = 0;
    bool in_class = false;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 < pattern.size() && pattern[i + 1] == 'Q') {
                const std::size_t end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.pattern.append(pattern.substr(i, stop - i));
                i = stop;
                continue;
            }
            out.pattern.append(pattern.substr(i, std::min<std::size_t>(2, pattern.size() - i)));
            i += 2;
            continue;
        }
        if (!in_class) {
            out.pattern += c;
            ++i;
            if (c == '[') {
                in_class = true;
                // A leading ^ and a leading ] belong to the class.
                if (i < pattern.size() && pattern[i] == '^') out.pattern += pattern[i++];
                if (i < pattern.size() && pattern[i] == ']') out.pattern += pattern[i++];
            }
            continue;
        }
        if (c == ']') {
            in_class = false;
            out.pattern += c;
            ++i;
            continue;
        }
        if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const std::size_t end = pattern.find(":]", i + 2);
            if (end != std::string_view::npos) {
                const std::string_view name = pattern.substr(i, end + 2 - i);
                const char* replacement = nullptr;
                if (name == "[:upper:]" || name == "[:lower:]") replacement = "\\p{L&}";
                if (name == "[:^upper:]" || name == "[:^lower:]") replacement = "\\P{L&}";
                if (replacement != nullptr) {
                    out.pattern += replacement;
                    removed += name.size() - std::string_view(replacement).size();
                    out.shifts.emplace_back(out.pattern.size(), removed);
                } else {
                    out.pattern.append(name);
                }
                i = end + 2;
                continue;
            }
        }
        out.pattern += c;
        ++i;
    }
    return out;
}

// Whether an expression may answer differently when one search is split into engine calls over
// windows of start positions: \G matches where a call starts, and (*COMMIT) and (*SKIP) end or
// move the scan over start positions. Errs towards true (the text is not parsed).
bool depends_on_call_start(std::string_view pattern) {
    return pattern.find("\\G") != std::string_view::npos || pattern.find("(*COMMIT") != std::string_view::npos ||
           pattern.find("(*SKIP") != std::string_view::npos;
}

// Whether an expression inspects no more characters from a start position than its text is
// long: no repetition, back reference, recursion, subroutine call or grapheme cluster. Errs
// towards false (the text is not parsed: an escaped * or { counts as a repeat).
bool inspects_bounded(std::string_view pattern) {
    if (pattern.find_first_of("*+{") != std::string_view::npos) return false;
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        const char c = pattern[i];
        const char d = pattern[i + 1];
        if (c == '\\') {
            if ((d >= '1' && d <= '9') || d == 'g' || d == 'k' || d == 'X') return false;
            ++i;  // the escaped character
        } else if (c == '(' && d == '?') {
            const char e = i + 2 < pattern.size() ? pattern[i + 2] : '\0';
            if (e == 'R' || e == '&' || e == 'P' || e == '-' || (e >= '0' && e <= '9')) return false;
        }
    }
    return true;
}

// A compile error offset in the rewritten text, given in the caller's pattern.
std::size_t original_offset(const Rewritten& rewritten, std::size_t offset) {
    std::size_t removed = 0;
    for (const auto& [at, total] : rewritten.shifts)
        if (at <= offset) removed = total;
    return offset + removed;
}

// The engine codes this host thread compiled last: at most kEntries of them, made from at most
// kSourceBytes of source text together, the least recently used dropped first. An expression
// compiled again takes the same engine code; it is a new expression all the same (its own id,
// its own linear forms and match data), so nothing a search does or pays depends on the sharing.
class EngineStore {
public:
    std::shared_ptr<const EngineCode> find(std::string_view source, std::uint32_t flags) {
        auto [at, end] = index_.equal_range(key(source, flags));
        for (; at != end; ++at) {
            Entry& e = entries_[at->second];
            if (e.flags == flags && e.source == source) {
                e.used = ++clock_;
                return e.engine;
            }
        }
        return nullptr;
    }
    void add(std::string_view source, std::uint32_t flags, std::shared_ptr<const EngineCode> engine) {
        if (source.size() > kSourceBytes) return;
        while (!entries_.empty() && (entries_.size() >= kEntries || bytes_ + source.size() > kSourceBytes))
            drop_least_recent();
        index_.emplace(key(source, flags), entries_.size());
        entries_.push_back(Entry{std::string(source), flags, std::move(engine), ++clock_});
        bytes_ += source.size();
    }

private:
    static constexpr std::size_t kEntries = 256;
    static constexpr std::uint64_t kSourceBytes = 64 * 1024;
    struct Entry {
        std::string source;
        std::uint32_t flags;
        std::shared_ptr<const EngineCode> engine;
        std::uint64_t used;  // the store's clock at the entry's last use
    };
    static std::uint64_t key(std::string_view source, std::uint32_t flags) {
        return std::hash<std::string_view>{}(source) ^ (std::uint64_t{flags} * 0x9E3779B97F4A7C15ULL);
    }
    // Points the index entry of slot `from` at slot `to`, or removes it.
    void reindex(const Entry& e, std::size_t from, std::optional<std::size_t> to) {
        auto [at, end] = index_.equal_range(key(e.source, e.flags));
        for (; at != end; ++at)
            if (at->second == from) {
                if (to) at->second = *to;
                else index_.erase(at);
                return;
            }
    }
    void drop_least_recent() {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].used < entries_[oldest].used) oldest = i;
        reindex(entries_[oldest], oldest, std::nullopt);
        bytes_ -= entries_[oldest].source.size();
        const std::size_t last = entries_.size() - 1;
        if (oldest != last) {
            reindex(entries_[last], last, oldest);
            entries_[oldest] = std::move(entries_[last]);
        }
        entries_.pop_back();
    }

    std::vector<Entry> entries_;
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
    std::uint64_t clock_ = 0;
    std::uint64_t bytes_ = 0;
};

EngineStore& thread_engine_store() {
    thread_local EngineStore store;
    return store;
}

}  // namespace

Result<Regex, RegexError> Regex::compile(std::string_view pattern, RegexOptions options) {
    // The offset limit bounds the start positions of one engine call (engine_match).
    std::uint32_t flags = PCRE2_USE_OFFSET_LIMIT;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.anchored) flags |= PCRE2_ANCHORED;
    if (options.end_anchored) flags |= PCRE2_ENDANCHORED;
    if (options.utf) {
        // Subjects with invalid UTF-8 still match (the bad bytes match nothing); \C, which could
        // end a match inside a character, is refused so that every offset is a boundary.
        flags |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    }
    if (options.literal) {
        // A fixed string: only the options above mean anything for it (and the engine refuses
        // the others together with a literal pattern).
        flags |= PCRE2_LITERAL;
    } else {
        if (options.multiline) flags |= PCRE2_MULTILINE;
        if (options.dotall) flags |= PCRE2_DOTALL;
        if (options.extended) flags |= PCRE2_EXTENDED;
        if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
        if (options.utf) flags |= PCRE2_NEVER_BACKSLASH_C;
        if (options.utf && options.ucp) flags |= PCRE2_UCP;
    }

    std::optional<Rewritten> rewritten;
    if ((flags & PCRE2_UCP) != 0 && (flags & PCRE2_CASELESS) != 0) rewritten = caseless_posix_classes(pattern);
    const std::string_view source = rewritten ? std::string_view(rewritten->pattern) : pattern;

    std::shared_ptr<const EngineCode> engine = thread_engine_store().find(source, flags);
    if (!engine) {
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        pcre2_code* made =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data() ? source.data() : ""),
                          source.size(), flags,
                          &error_code, &error_offset, nullptr);
        if (made == nullptr) {
            RegexError e;
            e.kind = RegexError::Kind::Compile;
            e.message = engine_message(error_code);
            e.offset = rewritten ? original_offset(*rewritten, error_offset) : error_offset;
            return std::unexpected(std::move(e));
        }
        auto fresh = std::make_shared<EngineCode>();
        fresh->code = made;
        // Without JIT support, or when the JIT refuses the pattern, the interpreter runs it.
        fresh->jit = pcre2_jit_compile(made, PCRE2_JIT_COMPLETE) == 0;
        engine = fresh;
        thread_engine_store().add(source, flags, engine);
    }
    pcre2_code* const compiled = engine->code;

    auto code = std::make_shared<RegexCode>();
    code->engine = engine;
    code->code = compiled;
    code->id = next_code_id.fetch_add(1, std::memory_order_relaxed);
    code->pattern = std::string(pattern);
    code->options = options;
    code->jit = engine->jit;

    std::uint32_t all_options = 0;
    pcre2_pattern_info(compiled, PCRE2_INFO_ALLOPTIONS, &all_options);
    code->anchored = (all_options & PCRE2_ANCHORED) != 0;
    code->windowed = options.literal || !depends_on_call_start(source);
    // A match that must end at the end of the subject would end at a cut, and a short expression
    // without repeats sees no further than its length from each position anyway.
    // Expressions that may start only at line starts (those that begin with .*) are not cut
    // either: the engine's hard partial mode tries the last position before a cut as a start.
    std::uint32_t first_type = 0;
    pcre2_pattern_info(compiled, PCRE2_INFO_FIRSTCODETYPE, &first_type);
    const bool bounded = options.literal || inspects_bounded(source);
    code->cuttable = !options.end_anchored && !(bounded && source.size() <= kCutReach) && first_type != 2;

    std::uint32_t capture_count = 0;
    pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &capture_count);
    code->groups = capture_count;

    std::uint32_t name_count = 0;
    std::uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(compiled, PCRE2_INFO_NAMECOUNT, &name_count);
    if (name_count > 0) {
        pcre2_pattern_info(compiled, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
        pcre2_pattern_info(compiled, PCRE2_INFO_NAMETABLE, &table);
        code->names.reserve(name_count);
        for (std::uint32_t i = 0; i < name_count; ++i) {
            // Each entry: the group number in two bytes, most significant first, then the
            // name, NUL-terminated and padded to the entry size.
            PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
            NamedGroup g;
            g.number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
            g.name = std::string(reinterpret_cast<const char*>(entry + 2));
            code->names.push_back(std::move(g));
        }
        std::sort(code->names.begin(), code->names.end(),
                  [](const NamedGroup& a, const NamedGroup& b) {
                      return a.name != b.name ? a.name < b.name : a.number < b.number;
                  });
    }
    return Regex(std::shared_ptr<const RegexCode>(std::move(code)));
}

Result<std::optional<Match>, RegexError> Regex::find(std::string_view subject, std::size_t start,
                                                     MatchFlags flags) const {
    return run_cached(subject, start, match_options(flags));
}

Result<bool, RegexError> Regex::find_into(Match& match, std::string_view subject, std::size_t start,
                                          MatchFlags flags) const {
    if (start > subject.size()) return false;
    ScratchCache& cache = thread_scratch();
    auto r = run_into(match, code_, cache.get(*code_), subject, start, match_options(flags),
                      subject_steps(subject, start));
    if (!r) cache.drop(*code_);
    return r;
}

Result<std::optional<std::size_t>, RegexError> Regex::find_start(std::string_view subject,
                                                                 std::size_t start) const {
    if (start > subject.size()) return std::optional<std::size_t>{};
    ScratchCache& cache = thread_scratch();
    MatchScratch& scratch = cache.get(*code_);
    const int rc = engine_match(*code_, scratch, subject, start, 0, subject_steps(subject, start));
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<std::size_t>{};
    if (rc < 0) {
        cache.drop(*code_);
        return std::unexpected(search_error(rc));
    }
    return std::optional<std::size_t>(pcre2_get_ovector_pointer(scratch.data)[0]);
}

Result<bool, RegexError> Regex::matches(std::string_view subject) const {
    // The same search as find(subject), without building the Match.
    ScratchCache& cache = thread_scratch();
    const int rc = engine_match(*code_, cache.get(*code_), subject, 0, 0, subject_steps(subject, 0));
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
        cache.drop(*code_);
        return std::unexpected(search_error(rc));
    }
    return true;
}

Result<std::optional<Match>, RegexError> Regex::full_match(std::string_view subject,
                                                           MatchFlags flags) const {
    // Anchoring at match time bypasses the JIT; the interpreter honours the same limits.
    return run_cached(subject, 0, match_options(flags) | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

Result<std::vector<Match>, RegexError> Regex::find_all(std::string_view subject, std::size_t start,
                                                       EmptyAfterMatch rule,
                                                       std::size_t max_count) const {
    std::vector<Match> out;
    MatchCursor cursor(*this, subject, start, rule);
    while (out.size() < max_count) {
        auto r = cursor.next();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!r->has_value()) break;
        out.push_back(std::move(**r));
    }
    return out;
}

const std::string& Regex::pattern() const { return code_->pattern; }
const RegexOptions& Regex::options() const { return code_->options; }
std::size_t Regex::group_count() const { return code_->groups; }
const std::vector<NamedGroup>& Regex::named_groups() const { return code_->names; }
bool Regex::jit() const { return code_->jit; }

bool Regex::linear() const {
    const auto& syntax = linear_syntax_of(*code_);
    if (!syntax) return false;
    std::uint64_t compiled_units = 0;
    const LinearForms& forms = thread_linear_cache().get(*code_, *syntax, compiled_units);
    return forms.end != nullptr && (!syntax->final_newline_form || forms.newline != nullptr);
}

RegexPreferLinear::RegexPreferLinear() : saved_(thread_prefer_linear) { thread_prefer_linear = true; }

RegexPreferLinear::~RegexPreferLinear() { thread_prefer_linear = saved_; }

std::vector<std::size_t> Regex::group_numbers(std::string_view name) const {
    std::vector<std::size_t> out;
    for (const NamedGroup& g : code_->names)
        if (g.name == name) out.push_back(g.number);
    return out;
}

bool Regex::operator==(const Regex& other) const {
    return code_ == other.code_ ||
           (code_->pattern == other.code_->pattern && code_->options == other.code_->options);
}

MatchCursor::MatchCursor(Regex regex, std::string_view subject, std::size_t start,
                         EmptyAfterMatch rule, MatchFlags flags)
    : regex_(std::move(regex)),
      subject_(subject),
      position_(start),
      rule_(rule),
      flags_(flags) {}

Result<std::optional<Match>, RegexError> MatchCursor::next() {
    Match m;
    auto found = next_into(m);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<Match>{};
    return std::optional<Match>(std::move(m));
}

Result<bool, RegexError> MatchCursor::next_into(Match& m) {
    if (done_ || position_ > subject_.size()) {
        done_ = true;
        return false;
    }
    // An empty match may never be found again where the previous match ended if that match was
    // empty (it would repeat forever), nor after any match under the Skipped rule. The engine
    // then looks for a non-empty match at this position or any match further on, stepping by
    // whole characters in UTF mode.
    std::uint32_t options = match_options(flags_);
    if (!first_ && (last_empty_ || rule_ == EmptyAfterMatch::Skipped))
        options |= PCRE2_NOTEMPTY_ATSTART;
    const std::uint64_t steps = first_ ? subject_steps(subject_, position_) : 2 + 2 * covered_;
    // Each search borrows the thread's match data for the expression, as Regex::find does: the
    // match data is only read before this call returns, and between two calls other searches
    // (of the same expression too) may use it.
    ScratchCache& cache = thread_scratch();
    auto r = Regex::run_into(m, regex_.code_, cache.get(*regex_.code_), subject_, position_, options, steps);
    if (!r) cache.drop(*regex_.code_);
    if (!r || !*r) {
        done_ = true;
        return r;
    }
    first_ = false;
    covered_ = std::max(m.end(), position_) - position_;
    // A match ends at or after the search start (\K cannot reach into a lookbehind here), so the
    // cursor never moves backwards; an empty match at the same place is excluded next time.
    const std::size_t end = std::max(m.end(), position_);
    last_empty_ = m.span().empty() || end == position_;
    position_ = end;
    return r;
}

}  // namespace tw
