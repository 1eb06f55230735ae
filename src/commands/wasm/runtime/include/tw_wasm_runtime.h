/* The C ABI of the machine's WebAssembly engine (the Rust static library beside this header).
 *
 * Engines, compiled modules and host-function tables may be shared between threads; a task (one
 * store and its running guest) is used by one thread at a time. Every function catches its own
 * faults: a fault inside the engine becomes the error text "tarnwick operation panicked" (or a
 * null, false or zero answer where the function has no error out-parameter). */
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- errors and values ---- */
typedef struct tw_error tw_error;
const char* tw_error_message(const tw_error* error);
void tw_error_free(tw_error* error);

enum { TW_I32 = 0, TW_I64 = 1, TW_F32 = 2, TW_F64 = 3 };
typedef struct {
    uint8_t kind;
    uint64_t bits;
} tw_val;

const char* tw_runtime_name(void);
uint32_t tw_runtime_major_version(void);

/* ---- engines ---- */
typedef struct {
    bool fuel;
    size_t async_stack_size;
    bool shared_memory;
    bool threads;
    bool exceptions;
    bool parallel_compilation;
    const char* module_version;     /* NULL: the runtime's default */
    const char* target;             /* NULL: the host */
    bool use_cache;                 /* open the persistent compiled-code cache */
    const char* cache_dir;          /* the directory variable, NULL when unset */
    const char* cache_config_file;  /* the configuration variable, NULL when unset */
    const char* default_cache_dir;  /* NULL when there is no home directory */
} tw_engine_config;
typedef struct tw_engine tw_engine;
/* A cache that cannot be opened leaves the engine without one and its reason in *warning. */
tw_engine* tw_engine_new(const tw_engine_config* config, tw_error** warning, tw_error** error);
void tw_engine_free(tw_engine* engine);

/* ---- compiled modules ---- */
typedef struct tw_module tw_module;
tw_module* tw_module_compile(const tw_engine* engine, const uint8_t* bytes, size_t len, tw_error** error);
/* Loads a serialized image without authenticating it: pass only images the machine wrote. */
tw_module* tw_module_deserialize(const tw_engine* engine, const uint8_t* bytes, size_t len, tw_error** error);
bool tw_module_serialize(const tw_module* module, uint8_t** out, size_t* out_len, tw_error** error);
void tw_bytes_free(uint8_t* bytes, size_t len);
size_t tw_module_code_size(const tw_module* module);
tw_module* tw_module_clone(const tw_module* module);
void tw_module_free(tw_module* module);

enum { TW_EXTERN_FUNC = 0, TW_EXTERN_TABLE = 1, TW_EXTERN_MEMORY = 2, TW_EXTERN_GLOBAL = 3, TW_EXTERN_OTHER = 4 };
typedef struct {
    const uint8_t* module;
    size_t module_len;
    const uint8_t* name;
    size_t name_len;
    uint32_t kind;
    bool shared;
    uint64_t min_pages;
    uint64_t max_pages; /* UINT64_MAX: none */
} tw_import_info;
size_t tw_module_import_count(const tw_module* module);
bool tw_module_import_get(const tw_module* module, size_t index, tw_import_info* out);
/* What compiling the module's function bodies costs, in work units, read from its bytes; false when
 * the bytes cannot be read. */
bool tw_code_compile_units(const uint8_t* bytes, size_t len, uint64_t* units, tw_error** error);
/* The imports of a module read from its bytes without compiling it, each handed to `visit` in order
 * (names borrow from `bytes`); false when the bytes cannot be read. */
bool tw_bytes_imports(const uint8_t* bytes, size_t len, void (*visit)(void* user, const tw_import_info* info),
                      void* user, tw_error** error);

/* The type of import `index`, or of the export `export_name` when it is not NULL: false when there
 * is none (or a function has more than 64 parameters or results). */
typedef struct {
    uint32_t kind; /* TW_EXTERN_* */
    uint8_t value_kind; /* a global's TW_I32..TW_F64, 255 otherwise */
    bool mutable_;
    size_t nparams;
    size_t nresults;
    uint8_t params[64];
    uint8_t results[64];
} tw_item_type;
bool tw_module_item_type(const tw_module* module, size_t index, const char* export_name, tw_item_type* out);

/* ---- scans of raw module bytes ---- */
bool tw_check_no_raw_atomic_wait_notify(const uint8_t* bytes, size_t len, tw_error** error);
enum { TW_ABI_LEGACY_SHARED_MEMORY = 0, TW_ABI_THREADED_DYNAMIC = 1, TW_ABI_NO_THREADS = 2 };
typedef struct {
    uint8_t kind;
    uint64_t memory_minimum_pages;
    uint64_t memory_maximum_pages;
} tw_thread_abi;
bool tw_classify_thread_abi(const uint8_t* bytes, size_t len, tw_thread_abi* out, tw_error** error);
typedef bool (*tw_section_visitor)(void* user, const uint8_t* name, size_t name_len, const uint8_t* data,
                                   size_t data_len);
bool tw_visit_custom_sections(const uint8_t* bytes, size_t len, tw_section_visitor visit, void* user,
                              tw_error** error);
/* A threaded dynamic-loading executable: its start function, where its dylink.0 section lies, and
 * the names of its exports that re-export an import (through `reexported`). */
typedef struct {
    bool has_start;
    uint32_t start_function;
    bool has_dylink;
    size_t dylink_offset;
    size_t dylink_len;
} tw_executable_facts;
bool tw_threaded_executable_facts(const uint8_t* bytes, size_t len, tw_executable_facts* out,
                                  void (*reexported)(void* user, const uint8_t* name, size_t name_len), void* user,
                                  tw_error** error);
/* The section walk of a threaded side library under the threaded loader's rules: counts, where
 * its dylink.0 lies, its __table_base import, its TLS dimensions (-1: not exported), and through
 * the visitor its function exports, re-exports, constant global exports and element entries. */
typedef struct {
    uint64_t imports;
    uint64_t exports;
    bool has_dylink;
    size_t dylink_offset;
    size_t dylink_len;
    int64_t table_base_import;
    uint64_t element_count;
    int64_t tls_size;
    int64_t tls_align;
} tw_library_scan;
typedef struct {
    void (*function_export)(void* user, const uint8_t* name, size_t len, uint32_t index);
    void (*reexport)(void* user, const uint8_t* name, size_t len);
    void (*data_export)(void* user, const uint8_t* name, size_t len, uint32_t offset);
    void (*element)(void* user, uint32_t function);
} tw_library_visitor;
bool tw_threaded_library_scan(const uint8_t* bytes, size_t len, tw_library_scan* out, const tw_library_visitor* visitor,
                              void* user, tw_error** error);
/* The module with its start section left out and function `start` exported as
 * __tarnwick_executable_start (buffer freed with tw_bytes_free). */
bool tw_rewrite_executable_start(const uint8_t* bytes, size_t len, uint32_t start, uint8_t** out, size_t* out_len,
                                 tw_error** error);
bool tw_module_has_start_section(const uint8_t* bytes, size_t len, bool* out, tw_error** error);
void tw_sha256(const uint8_t* bytes, size_t len, uint8_t out[32]);

/* ---- store callbacks ---- */
enum { TW_HOOK_ENTER_HOST = 2, TW_HOOK_LEAVE_HOST = 3 };
enum { TW_HOOK_OK = 0, TW_HOOK_TRAP = 2, TW_HOOK_EXIT = 4 };
typedef struct {
    /* 1 yes, 0 no, -1 an error (its text through tw_set_callback_error) */
    int32_t (*memory_growing)(void* user, size_t current, size_t desired, size_t maximum);
    void (*memory_grow_failed)(void* user);
    int32_t (*table_growing)(void* user, size_t current, size_t desired, size_t maximum);
    void (*table_grow_failed)(void* user);
    /* around every host call; answers a TW_HOOK_ code */
    int32_t (*call_hook)(void* user, uint32_t kind, uint64_t fuel, int32_t* exit_status);
    /* The start-up slot of a thread store: ACQUIRE before its instantiation answers PROCEED,
     * RETRY (the task yields once and asks again) or FAIL (text through tw_set_callback_error);
     * RELEASE after it, `value` 1 when the start-up failed, answers PROCEED or FAIL; CHARGE asks
     * for `value` work units (PROCEED or FAIL). */
    int32_t (*thread_startup)(void* user, uint32_t phase, uint64_t value);
    /* The function-table layout a threaded dynamic-loading store built, in export order, and the
     * table's size: PROCEED or FAIL. */
    int32_t (*thread_layout)(void* user, const struct tw_layout_entry* entries, size_t n, uint64_t table_size);
} tw_store_callbacks;
typedef struct tw_layout_entry {
    const uint8_t* name;
    size_t name_len;
    uint64_t index;
} tw_layout_entry;
enum { TW_STARTUP_ACQUIRE = 0, TW_STARTUP_RELEASE = 1, TW_STARTUP_CHARGE = 2 };
enum { TW_STARTUP_PROCEED = 0, TW_STARTUP_RETRY = 1, TW_STARTUP_FAIL = 2 };
void tw_set_callback_error(const char* text);

/* ---- host-function tables ---- */
enum { TW_HOST_READY = 0, TW_HOST_PENDING = 1, TW_HOST_TRAP = 2, TW_HOST_CALL = 3, TW_HOST_EXIT = 4 };
typedef struct tw_hostcall tw_hostcall;
typedef int32_t (*tw_host_fn)(void* env, tw_hostcall* call, const tw_val* args, size_t nargs, tw_val* results,
                              size_t nresults);
typedef struct tw_linker tw_linker;
tw_linker* tw_linker_new(const tw_engine* engine);
tw_linker* tw_linker_clone(const tw_linker* linker);
void tw_linker_free(tw_linker* linker);
void tw_linker_allow_shadowing(tw_linker* linker, bool allow);
bool tw_linker_define(tw_linker* linker, const char* module, const char* name, const uint8_t* params, size_t nparams,
                      const uint8_t* results, size_t nresults, bool is_async, tw_host_fn callback, void* env,
                      void (*state_drop)(void* env, void* state), void (*env_drop)(void* env), tw_error** error);
bool tw_linker_check(const tw_linker* linker, const tw_module* module, tw_error** error);

void* tw_hostcall_user(tw_hostcall* call);
void* tw_hostcall_state(tw_hostcall* call);
void tw_hostcall_set_state(tw_hostcall* call, void* state);
uint32_t tw_hostcall_poll_count(tw_hostcall* call);
uint8_t* tw_hostcall_memory(tw_hostcall* call, size_t* len, bool* shared);
uint64_t tw_hostcall_fuel(tw_hostcall* call);
int32_t tw_hostcall_trap(tw_hostcall* call, const char* text);
int32_t tw_hostcall_exit(tw_hostcall* call, int32_t status);
int64_t tw_hostcall_export_func(tw_hostcall* call, const char* name);
int32_t tw_hostcall_request_call(tw_hostcall* call, int64_t handle, const tw_val* args, size_t nargs);
int32_t tw_hostcall_nested_result(tw_hostcall* call, tw_val* out, size_t n);

/* Items of the calling store by handle (exports, globals, tables, functions). Handles taken after
 * tw_hostcall_handle_mark go again with tw_hostcall_handle_truncate. Instance -1 is the main one. */
size_t tw_hostcall_handle_mark(tw_hostcall* call);
void tw_hostcall_handle_truncate(tw_hostcall* call, size_t mark);
bool tw_hostcall_has_main_instance(tw_hostcall* call);
int64_t tw_hostcall_instance_export(tw_hostcall* call, int64_t instance, const char* name);
enum { TW_EXTERN_TAG = 5 };
typedef struct {
    uint32_t kind; /* TW_EXTERN_*, TW_EXTERN_TAG for a tag */
    bool mutable_;
    uint8_t value_kind; /* TW_I32..TW_F64, 255 otherwise */
    bool shared;
    bool is64;
    bool funcref;
    uint64_t size; /* a memory's bytes, a table's entries */
} tw_extern_info;
bool tw_hostcall_extern_info(tw_hostcall* call, int64_t handle, tw_extern_info* out);
bool tw_hostcall_global_get(tw_hostcall* call, int64_t handle, tw_val* out);
bool tw_hostcall_global_set(tw_hostcall* call, int64_t handle, tw_val value);
int64_t tw_hostcall_global_new(tw_hostcall* call, bool mutable_, tw_val value);
/* A function table's entry: a function handle, -1 null, -2 outside the table. */
int64_t tw_hostcall_table_get(tw_hostcall* call, int64_t table, uint64_t index);
bool tw_hostcall_table_set(tw_hostcall* call, int64_t table, uint64_t index, int64_t func, tw_error** error);
int64_t tw_hostcall_table_grow(tw_hostcall* call, int64_t table, uint64_t n, int64_t func);
bool tw_hostcall_func_type(tw_hostcall* call, int64_t func, uint8_t* params, size_t params_cap, size_t* nparams,
                           uint8_t* results, size_t results_cap, size_t* nresults);
int32_t tw_hostcall_request_extern_call(tw_hostcall* call, int64_t func, const tw_val* args, size_t nargs);
/* The same for a function whose result kinds the caller checked: no type lookup, reused buffers. */
int32_t tw_hostcall_request_extern_call_typed(tw_hostcall* call, int64_t func, const tw_val* args, size_t nargs,
                                              const uint8_t* results, size_t nresults);
/* The function at `index` of the main instance's function table (of function references, at most
   2^32 entries) when its parameter and result kinds are exactly those given: a function handle,
   else -1. The table and the types read are kept for the store's life. */
int64_t tw_hostcall_ffi_target(tw_hostcall* call, uint64_t index, const uint8_t* params, size_t nparams,
                               const uint8_t* results, size_t nresults);
/* imports: one handle per import in module order; -1 takes it from the host-function table. */
int32_t tw_hostcall_request_instantiate(tw_hostcall* call, const tw_module* module, const int64_t* imports,
                                        size_t nimports);
int64_t tw_hostcall_nested_instance(tw_hostcall* call);
int64_t tw_hostcall_func_new(tw_hostcall* call, const uint8_t* params, size_t nparams, const uint8_t* results,
                             size_t nresults, tw_host_fn callback, void* env,
                             void (*state_drop)(void* env, void* state), void (*env_drop)(void* env));
size_t tw_hostcall_side_instance_count(tw_hostcall* call);
typedef struct {
    const uint8_t* name;
    size_t name_len;
    uint32_t kind;
    bool nullary_void;
} tw_export_info;
size_t tw_module_export_count(const tw_module* module);
bool tw_module_export_get(const tw_module* module, size_t index, tw_export_info* out);
/* The error a failed nested call left: its text (freed by the caller); 1 with *exit_status when it
 * carries a guest exit. tw_hostcall_clear_trap forgets it. */
int32_t tw_hostcall_trap_info(tw_hostcall* call, tw_error** text, int32_t* exit_status);
void tw_hostcall_clear_trap(tw_hostcall* call);
int64_t tw_hostcall_table_find(tw_hostcall* call, int64_t table, int64_t func, uint64_t limit);

/* ---- the linear memory shared by the threads of a process ---- */
typedef struct tw_shared_memory tw_shared_memory;
tw_shared_memory* tw_shared_memory_new(const tw_engine* engine, uint64_t minimum_pages, uint64_t maximum_pages,
                                       tw_error** error);
void tw_shared_memory_free(tw_shared_memory* memory);
/* The bytes now (valid until the memory grows) and their count. */
uint8_t* tw_shared_memory_data(const tw_shared_memory* memory, size_t* len);

/* ---- tasks ---- */
enum { TW_ENTRY_PLAIN = 0, TW_ENTRY_THREAD_MAIN = 1, TW_ENTRY_THREAD_WORKER = 2 };
typedef struct {
    void* user;
    const tw_store_callbacks* callbacks; /* must outlive the task */
    uint64_t fuel;
    uint64_t yield_interval; /* 0: none */
    const char* entry;       /* NULL: instantiate only */
    size_t instances, tables, memories;
    const tw_shared_memory* shared_memory; /* NULL: none; else defined as env.memory */
    /* PLAIN: instantiate and call `entry`. THREAD_MAIN / THREAD_WORKER: the start of a guest thread
     * (the start-up slot around the instantiation, then _start, or wasi_thread_start with the id
     * and the start argument). */
    uint32_t entry_kind;
    uint32_t thread_id;
    int32_t start_arg;
    /* Threaded dynamic loading: after the instantiation the store rebuilds the executable's
     * function-table layout, checking the TLS exports and leaving out the excluded exports. */
    bool threaded_dynamic;
    const char* const* tls_exports;
    size_t ntls_exports;
    const char* const* excluded_exports;
    size_t nexcluded_exports;
    /* Threaded dynamic loading with needed libraries: every GOT import gets a new mutable i32
     * global holding 0 (the store's first item handles, in import order; other types fail the
     * start with "executable GOT requires mutable i32 globals"), and `startup` runs as a host
     * function of type () -> () after the function table's rebuild, inside the start-up slot. */
    bool executable_got;
    tw_host_fn startup; /* NULL: none */
    void* startup_env;
    void (*startup_state_drop)(void* env, void* state);
} tw_task_config;
typedef struct tw_task tw_task;
tw_task* tw_task_new(const tw_engine* engine, const tw_module* module, const tw_linker* linker,
                     const tw_task_config* config, tw_error** error);
enum { TW_TASK_PENDING = 0, TW_TASK_DONE = 1, TW_TASK_FAILED = -1 };
int32_t tw_task_poll(tw_task* task);
enum { TW_OUTCOME_RETURNED = 0, TW_OUTCOME_EXIT = 1, TW_OUTCOME_ERROR = 2 };
typedef struct {
    int32_t kind;
    int32_t status;
    bool out_of_fuel;
    uint64_t fuel_remaining;
    const char* text; /* valid while the task lives */
} tw_outcome;
bool tw_task_outcome(tw_task* task, tw_outcome* out);
void tw_task_free(tw_task* task);

#ifdef __cplusplus
}
#endif
