// The `_tarnwick_http` native module: the one way Python code makes an HTTP request. `request`
// hands (method, URL, headers, body) to the machine's HTTP broker or tool endpoint through PyHttp;
// the stored `http.client` and `urllib.request` build the client APIs on it.
#include <array>

#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/services.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// Header lists and header pairs both pass through this check, so a value that is not a sequence
// fails before any of its items is read.
PyResult<std::vector<Value>> sequence_items(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(seq, py_expect_sequence(rt, v));
    return py_sequence_items(rt, seq);
}

PyResult<Value> request(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_http.request", 4, 4));
    PyHttpRequest r;
    TRY_ASSIGN(method, native_expect_str(rt, call.positional[0]));
    TRY_ASSIGN(url, native_expect_str(rt, call.positional[1]));
    r.method = std::move(method);
    r.url = std::move(url);
    TRY_ASSIGN(items, sequence_items(rt, call.positional[2]));
    for (Value item : items) {
        TRY_ASSIGN(pair, sequence_items(rt, item));
        // The pair size is tested before pair[0] and pair[1] are read, so a one-item header raises
        // TypeError instead of reading past the vector.
        if (pair.size() != 2) return fail(PyError::type_error("HTTP headers must contain name/value pairs"));
        TRY_ASSIGN(name, native_expect_str(rt, pair[0]));
        TRY_ASSIGN(value, native_expect_str(rt, pair[1]));
        r.headers.emplace_back(std::move(name), std::move(value));
    }
    TRY_ASSIGN(body, py_expect_bytes_like(rt, call.positional[3]));
    r.body = std::move(body);
    // The request goes out only after all four arguments are converted, so a bad argument means
    // nothing is sent.
    TRY_ASSIGN(answer, rt.http().request(std::move(r)));
    // An unmatched request is not an error here: Python code gets None and must test for it before
    // unpacking a triple.
    if (!answer.matched) return Value::none();
    std::vector<Value> headers;
    headers.reserve(answer.headers.size());
    // Headers stay a list of pairs in the answer's order, so a repeated name keeps all its values.
    // The strings are moved out of the answer.
    for (auto& [name, value] : answer.headers) {
        TRY_ASSIGN(n, rt.new_str(std::move(name)));
        TRY_ASSIGN(v, rt.new_str(std::move(value)));
        TRY_ASSIGN(pair, rt.new_tuple({n, v}));
        headers.push_back(pair);
    }
    TRY_ASSIGN(header_list, rt.new_list(std::move(headers)));
    TRY_ASSIGN(body_value, rt.new_bytes(std::move(answer.body)));
    // The result is (status, [(name, value), ...], body).
    return rt.new_tuple({Value::from_int(std::int64_t(answer.status)), header_list, body_value});
}

constexpr std::array kFunctions{NativeFunction{"_tarnwick_http", "request", &request, nullptr}};

}  // namespace

extern const NativeModule kHttpNativeModule{"_tarnwick_http", kFunctions, {}};

}  // namespace tw::py
