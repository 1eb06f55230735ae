//! The machine's WebAssembly engine behind a small C ABI (`include/tw_wasm_runtime.h`).
//!
//! Only this crate touches the runtime. Every machine rule (budgets, descriptors, waits, exit
//! statuses) stays on the C++ side, which calls in here for: engines, compiled modules, module
//! scans, host-function tables, and tasks (one store plus the future that instantiates a module and
//! runs its entry). One scheduler step polls a task once; it comes back pending when the store's
//! fuel-yield interval ends or when an asynchronous host function suspends the guest's fiber.
//!
//! Every `extern "C"` body runs under `catch_unwind`: a fault in here becomes the error text
//! "tarnwick operation panicked" (or a null/false answer), never an abort of the host.

#![allow(non_camel_case_types)]
#![allow(clippy::missing_safety_doc)]

use std::ffi::{CStr, CString, c_char, c_void};
use std::future::Future;
use std::panic::{AssertUnwindSafe, catch_unwind};
use std::pin::Pin;
use std::ptr;
use std::sync::Arc;
use std::task::{Context, Poll, Waker};

use wasmtime::{
    Caller, Collector, Config, Engine, Error, Extern, ExternType, Func, FuncType, Linker, Memory, MemoryType, Module,
    ModuleVersionStrategy, ResourceLimiter, Result, SharedMemory, Store, Trap, Val, ValType, format_err,
};

const PANIC_TEXT: &str = "tarnwick operation panicked";

// ---------------------------------------------------------------------------------------------
// Errors and plain values
// ---------------------------------------------------------------------------------------------

/// An owned error text handed to C (freed with `tw_error_free`).
pub struct tw_error {
    msg: CString,
}

fn owned_cstring(text: &str) -> CString {
    CString::new(text.replace('\0', "?")).unwrap_or_default()
}

/// The error's own message followed by each cause's message, joined by ": ".
fn chain_text(e: &Error) -> String {
    let mut s = String::new();
    for (i, c) in e.chain().enumerate() {
        if i > 0 {
            s.push_str(": ");
        }
        s.push_str(&c.to_string());
    }
    s
}

fn set_err(out: *mut *mut tw_error, text: &str) {
    if !out.is_null() {
        unsafe { *out = Box::into_raw(Box::new(tw_error { msg: owned_cstring(text) })) };
    }
}

/// Runs an entry point's body; a panic becomes `fallback` with the panic text as the error.
fn guarded<T>(err: *mut *mut tw_error, fallback: T, body: impl FnOnce() -> T) -> T {
    match catch_unwind(AssertUnwindSafe(body)) {
        Ok(v) => v,
        Err(_) => {
            set_err(err, PANIC_TEXT);
            fallback
        }
    }
}

fn no_err() -> *mut *mut tw_error {
    ptr::null_mut()
}

unsafe fn cstr<'a>(p: *const c_char) -> Option<&'a str> {
    if p.is_null() { None } else { unsafe { CStr::from_ptr(p) }.to_str().ok() }
}

unsafe fn bytes<'a>(p: *const u8, len: usize) -> &'a [u8] {
    if p.is_null() || len == 0 { &[] } else { unsafe { std::slice::from_raw_parts(p, len) } }
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_error_message(e: *const tw_error) -> *const c_char {
    guarded(no_err(), c"".as_ptr(), || if e.is_null() { c"".as_ptr() } else { unsafe { (*e).msg.as_ptr() } })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_error_free(e: *mut tw_error) {
    guarded(no_err(), (), || {
        if !e.is_null() {
            drop(unsafe { Box::from_raw(e) });
        }
    })
}

pub const TW_I32: u8 = 0;
pub const TW_I64: u8 = 1;
pub const TW_F32: u8 = 2;
pub const TW_F64: u8 = 3;

#[repr(C)]
#[derive(Clone, Copy)]
pub struct tw_val {
    pub kind: u8,
    pub bits: u64,
}

fn to_val(v: &tw_val) -> Val {
    match v.kind {
        TW_I32 => Val::I32(v.bits as u32 as i32),
        TW_F32 => Val::F32(v.bits as u32),
        TW_F64 => Val::F64(v.bits),
        _ => Val::I64(v.bits as i64),
    }
}

fn from_val(v: &Val) -> tw_val {
    match v {
        Val::I32(x) => tw_val { kind: TW_I32, bits: *x as u32 as u64 },
        Val::I64(x) => tw_val { kind: TW_I64, bits: *x as u64 },
        Val::F32(x) => tw_val { kind: TW_F32, bits: *x as u64 },
        Val::F64(x) => tw_val { kind: TW_F64, bits: *x },
        _ => tw_val { kind: 255, bits: 0 },
    }
}

fn valtype(k: u8) -> ValType {
    match k {
        TW_I32 => ValType::I32,
        TW_F32 => ValType::F32,
        TW_F64 => ValType::F64,
        _ => ValType::I64,
    }
}

/// The kind byte of a value type (255 for anything but the four numeric types).
fn kind_of(t: &ValType) -> u8 {
    match t {
        ValType::I32 => TW_I32,
        ValType::I64 => TW_I64,
        ValType::F32 => TW_F32,
        ValType::F64 => TW_F64,
        _ => 255,
    }
}

fn zero_of(t: &ValType) -> Val {
    match t {
        ValType::I64 => Val::I64(0),
        ValType::F32 => Val::F32(0),
        ValType::F64 => Val::F64(0),
        _ => Val::I32(0),
    }
}

/// A pointer only used on the thread that polls the task owning it.
#[derive(Clone, Copy)]
struct SendPtr(*mut c_void);
unsafe impl Send for SendPtr {}
unsafe impl Sync for SendPtr {}

#[unsafe(no_mangle)]
pub extern "C" fn tw_runtime_name() -> *const c_char {
    c"wasmtime".as_ptr()
}

#[unsafe(no_mangle)]
pub extern "C" fn tw_runtime_major_version() -> u32 {
    48
}

// ---------------------------------------------------------------------------------------------
// Engines
// ---------------------------------------------------------------------------------------------

#[repr(C)]
pub struct tw_engine_config {
    pub fuel: bool,
    pub async_stack_size: usize,
    pub shared_memory: bool,
    pub threads: bool,
    pub exceptions: bool,
    pub parallel_compilation: bool,
    /// Custom version string carried by compiled code (NULL: the runtime's default).
    pub module_version: *const c_char,
    /// Compilation target (NULL: the host).
    pub target: *const c_char,
    /// Persistent compiled-code cache: off unless `use_cache`.
    pub use_cache: bool,
    /// The directory variable's value (NULL when unset).
    pub cache_dir: *const c_char,
    /// The configuration variable's value (NULL when unset).
    pub cache_config_file: *const c_char,
    /// The default directory (NULL when there is no home directory).
    pub default_cache_dir: *const c_char,
}

pub struct tw_engine {
    engine: Engine,
}

fn base_config(c: &tw_engine_config) -> Result<Config> {
    let mut cfg = Config::new();
    cfg.consume_fuel(c.fuel);
    if c.async_stack_size != 0 {
        cfg.async_stack_size(c.async_stack_size);
    }
    cfg.shared_memory(c.shared_memory);
    cfg.wasm_threads(c.threads);
    cfg.wasm_exceptions(c.exceptions);
    cfg.wasm_gc(false);
    cfg.collector(Collector::DeferredReferenceCounting);
    cfg.parallel_compilation(c.parallel_compilation);
    // Explicit bounds checks: a guest trap never goes through a host signal handler, which the
    // embedding Python process may have replaced.
    cfg.signals_based_traps(false);
    // With explicit bounds checks a linear memory needs neither a 4 GiB reservation nor guard
    // pages: reserve the largest memory a guest is admitted with (256 MiB), so that tens of
    // thousands of live guests fit in the address space.
    cfg.memory_reservation(256 << 20);
    cfg.memory_guard_size(0);
    // One-line trap texts.
    cfg.wasm_backtrace_max_frames(None);
    if let Some(v) = unsafe { cstr(c.module_version) } {
        cfg.module_version(ModuleVersionStrategy::Custom(v.to_string()))?;
    }
    if let Some(t) = unsafe { cstr(c.target) } {
        cfg.target(t)?;
    }
    Ok(cfg)
}

/// Chooses, checks and opens the persistent cache. The error is the one-line reason.
fn open_cache(c: &tw_engine_config) -> std::result::Result<wasmtime::Cache, String> {
    use std::os::unix::fs::{DirBuilderExt, PermissionsExt};
    let dir_var = unsafe { cstr(c.cache_dir) };
    let mut cache_config = match unsafe { cstr(c.cache_config_file) } {
        Some(file) => wasmtime::CacheConfig::from_file(Some(std::path::Path::new(file))).map_err(|e| e.to_string())?,
        None => wasmtime::CacheConfig::new(),
    };
    let dir: String = if let Some(d) = dir_var {
        d.to_string()
    } else if let Some(d) = cache_config.directory() {
        d.to_string_lossy().into_owned()
    } else if let Some(d) = unsafe { cstr(c.default_cache_dir) } {
        d.to_string()
    } else {
        return Err("host cache directory is unavailable".to_string());
    };
    if !dir.starts_with('/') {
        return Err("wasmtime cache directory must be absolute".to_string());
    }
    std::fs::DirBuilder::new().recursive(true).mode(0o700).create(&dir).map_err(|e| e.to_string())?;
    let meta = std::fs::symlink_metadata(&dir).map_err(|e| e.to_string())?;
    if !meta.is_dir() {
        return Err("wasmtime cache directory must not be a symlink".to_string());
    }
    if meta.permissions().mode() & 0o077 != 0 {
        return Err("wasmtime cache directory must be private (mode 0700)".to_string());
    }
    cache_config.with_directory(&dir);
    wasmtime::Cache::new(cache_config).map_err(|e| e.to_string())
}

/// Builds an engine. With `use_cache`, a cache that cannot be opened leaves the engine without
/// one and its reason in `*warning` (to be freed with `tw_error_free`).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_engine_new(
    c: *const tw_engine_config,
    warning: *mut *mut tw_error,
    err: *mut *mut tw_error,
) -> *mut tw_engine {
    guarded(err, ptr::null_mut(), || {
        let c = unsafe { &*c };
        let mut cfg = match base_config(c) {
            Ok(cfg) => cfg,
            Err(e) => {
                set_err(err, &chain_text(&e));
                return ptr::null_mut();
            }
        };
        if c.use_cache {
            match open_cache(c) {
                Ok(cache) => {
                    cfg.cache(Some(cache));
                }
                Err(reason) => set_err(warning, &reason),
            }
        }
        match Engine::new(&cfg) {
            Ok(engine) => Box::into_raw(Box::new(tw_engine { engine })),
            Err(e) => {
                set_err(err, &chain_text(&e));
                ptr::null_mut()
            }
        }
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_engine_free(e: *mut tw_engine) {
    guarded(no_err(), (), || {
        if !e.is_null() {
            drop(unsafe { Box::from_raw(e) });
        }
    })
}

// ---------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------

pub struct tw_module {
    module: Module,
}

fn module_result(r: Result<Module>, err: *mut *mut tw_error) -> *mut tw_module {
    match r {
        Ok(module) => Box::into_raw(Box::new(tw_module { module })),
        Err(e) => {
            set_err(err, &chain_text(&e));
            ptr::null_mut()
        }
    }
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_compile(
    e: *const tw_engine,
    data: *const u8,
    len: usize,
    err: *mut *mut tw_error,
) -> *mut tw_module {
    guarded(err, ptr::null_mut(), || {
        module_result(Module::new(unsafe { &(*e).engine }, unsafe { bytes(data, len) }), err)
    })
}

/// Loads a serialized compiled image. The runtime does not authenticate it: only images the
/// machine itself wrote may be passed here.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_deserialize(
    e: *const tw_engine,
    data: *const u8,
    len: usize,
    err: *mut *mut tw_error,
) -> *mut tw_module {
    guarded(err, ptr::null_mut(), || {
        module_result(unsafe { Module::deserialize(&(*e).engine, bytes(data, len)) }, err)
    })
}

/// Serializes a compiled module into a buffer freed with `tw_bytes_free`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_serialize(
    m: *const tw_module,
    out: *mut *mut u8,
    out_len: *mut usize,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || match unsafe { (*m).module.serialize() } {
        Ok(v) => {
            let b = v.into_boxed_slice();
            unsafe {
                *out_len = b.len();
                *out = Box::into_raw(b) as *mut u8;
            }
            true
        }
        Err(e) => {
            set_err(err, &chain_text(&e));
            false
        }
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_bytes_free(p: *mut u8, len: usize) {
    guarded(no_err(), (), || {
        if !p.is_null() {
            drop(unsafe { Box::from_raw(ptr::slice_from_raw_parts_mut(p, len)) });
        }
    })
}

/// Bytes of the module's compiled code.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_code_size(m: *const tw_module) -> usize {
    guarded(no_err(), 0, || {
        let r = unsafe { (*m).module.image_range() };
        (r.end as usize).saturating_sub(r.start as usize)
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_clone(m: *const tw_module) -> *mut tw_module {
    guarded(no_err(), ptr::null_mut(), || {
        Box::into_raw(Box::new(tw_module { module: unsafe { (*m).module.clone() } }))
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_free(m: *mut tw_module) {
    guarded(no_err(), (), || {
        if !m.is_null() {
            drop(unsafe { Box::from_raw(m) });
        }
    })
}

pub const TW_EXTERN_FUNC: u32 = 0;
pub const TW_EXTERN_TABLE: u32 = 1;
pub const TW_EXTERN_MEMORY: u32 = 2;
pub const TW_EXTERN_GLOBAL: u32 = 3;
pub const TW_EXTERN_OTHER: u32 = 4;

/// One import of a compiled module. The names borrow from the module.
#[repr(C)]
pub struct tw_import_info {
    pub module: *const u8,
    pub module_len: usize,
    pub name: *const u8,
    pub name_len: usize,
    pub kind: u32,
    pub shared: bool,
    pub min_pages: u64,
    pub max_pages: u64, // u64::MAX: none
}

/// What compiling a module's code costs the host, in work units, read from its bytes without
/// compiling it: every function body is charged per byte, and more per byte the larger it is,
/// since the optimiser's work on one function grows faster than its size. Real programs cost
/// the compiler about 5 µs of host CPU (all its threads) per byte of code: 100 units a byte
/// keeps that near 0.05 s per million units.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_code_compile_units(data: *const u8, len: usize, out: *mut u64, err: *mut *mut tw_error) -> bool {
    guarded(err, false, || {
        use wasmparser::{Parser, Payload};
        const UNITS_PER_BYTE: u64 = 100;
        const BYTES_PER_EXTRA_UNIT: u64 = 16_384;
        let mut units: u64 = 0;
        for payload in Parser::new(0).parse_all(unsafe { bytes(data, len) }) {
            match payload {
                Ok(Payload::CodeSectionEntry(body)) => {
                    let size = body.range().len() as u64;
                    let per_byte = UNITS_PER_BYTE.saturating_add(size / BYTES_PER_EXTRA_UNIT);
                    units = units.saturating_add(size.saturating_mul(per_byte));
                }
                Ok(_) => {}
                Err(e) => {
                    set_err(err, &malformed(e));
                    return false;
                }
            }
        }
        unsafe { *out = units };
        true
    })
}

/// The imports of a module read from its bytes, without compiling it: `visit` sees each in
/// order, its names borrowed from `data`. A module the binary reader cannot read fails.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_bytes_imports(
    data: *const u8,
    len: usize,
    visit: unsafe extern "C" fn(user: *mut c_void, info: *const tw_import_info),
    user: *mut c_void,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || {
        use wasmparser::{Parser, Payload, TypeRef};
        let read = || -> std::result::Result<(), String> {
            for payload in Parser::new(0).parse_all(unsafe { bytes(data, len) }) {
                match payload.map_err(malformed)? {
                    Payload::ImportSection(reader) => {
                        for imp in reader.into_imports() {
                            let imp = imp.map_err(malformed)?;
                            let (kind, shared, min, max) = match imp.ty {
                                TypeRef::Func(_) => (TW_EXTERN_FUNC, false, 0, u64::MAX),
                                TypeRef::Table(_) => (TW_EXTERN_TABLE, false, 0, u64::MAX),
                                TypeRef::Memory(m) => (TW_EXTERN_MEMORY, m.shared, m.initial, m.maximum.unwrap_or(u64::MAX)),
                                TypeRef::Global(_) => (TW_EXTERN_GLOBAL, false, 0, u64::MAX),
                                _ => (TW_EXTERN_OTHER, false, 0, u64::MAX),
                            };
                            let info = tw_import_info {
                                module: imp.module.as_ptr(),
                                module_len: imp.module.len(),
                                name: imp.name.as_ptr(),
                                name_len: imp.name.len(),
                                kind,
                                shared,
                                min_pages: min,
                                max_pages: max,
                            };
                            unsafe { visit(user, &info) };
                        }
                    }
                    // Imports precede the code: nothing after them is read.
                    Payload::CodeSectionStart { .. } => break,
                    _ => {}
                }
            }
            Ok(())
        };
        match read() {
            Ok(()) => true,
            Err(text) => {
                set_err(err, &text);
                false
            }
        }
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_import_count(m: *const tw_module) -> usize {
    guarded(no_err(), 0, || unsafe { (*m).module.imports().len() })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_import_get(m: *const tw_module, i: usize, out: *mut tw_import_info) -> bool {
    guarded(no_err(), false, || {
        let module = unsafe { &(*m).module };
        let Some(imp) = module.imports().nth(i) else { return false };
        let (kind, shared, min, max) = match imp.ty() {
            ExternType::Func(_) => (TW_EXTERN_FUNC, false, 0, u64::MAX),
            ExternType::Table(_) => (TW_EXTERN_TABLE, false, 0, u64::MAX),
            ExternType::Memory(t) => (TW_EXTERN_MEMORY, t.is_shared(), t.minimum(), t.maximum().unwrap_or(u64::MAX)),
            ExternType::Global(_) => (TW_EXTERN_GLOBAL, false, 0, u64::MAX),
            _ => (TW_EXTERN_OTHER, false, 0, u64::MAX),
        };
        let (mname, fname) = (imp.module(), imp.name());
        unsafe {
            *out = tw_import_info {
                module: mname.as_ptr(),
                module_len: mname.len(),
                name: fname.as_ptr(),
                name_len: fname.len(),
                kind,
                shared,
                min_pages: min,
                max_pages: max,
            };
        }
        true
    })
}

/// The type of an import (by index) or of an export (by name, when `export_name` is not null) of
/// a module: a function's parameter and result kinds, a global's value kind and mutability.
#[repr(C)]
pub struct tw_item_type {
    pub kind: u32,
    pub value_kind: u8,
    pub mutable: bool,
    pub nparams: usize,
    pub nresults: usize,
    pub params: [u8; 64],
    pub results: [u8; 64],
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_item_type(m: *const tw_module, index: usize, export_name: *const c_char, out: *mut tw_item_type) -> bool {
    guarded(no_err(), false, || {
        let module = unsafe { &(*m).module };
        let ty = match unsafe { cstr(export_name) } {
            Some(name) => match module.get_export(name) {
                Some(t) => t,
                None => return false,
            },
            None => match module.imports().nth(index) {
                Some(imp) => imp.ty(),
                None => return false,
            },
        };
        let mut o = tw_item_type { kind: TW_EXTERN_OTHER, value_kind: 255, mutable: false, nparams: 0, nresults: 0, params: [0; 64], results: [0; 64] };
        match ty {
            ExternType::Func(f) => {
                if f.params().len() > 64 || f.results().len() > 64 {
                    return false;
                }
                o.kind = TW_EXTERN_FUNC;
                for (i, p) in f.params().enumerate() {
                    o.params[i] = kind_of(&p);
                }
                for (i, r) in f.results().enumerate() {
                    o.results[i] = kind_of(&r);
                }
                o.nparams = f.params().len();
                o.nresults = f.results().len();
            }
            ExternType::Global(g) => {
                o.kind = TW_EXTERN_GLOBAL;
                o.value_kind = kind_of(g.content());
                o.mutable = g.mutability() == wasmtime::Mutability::Var;
            }
            ExternType::Table(_) => o.kind = TW_EXTERN_TABLE,
            ExternType::Memory(_) => o.kind = TW_EXTERN_MEMORY,
            _ => {}
        }
        unsafe { *out = o };
        true
    })
}

// ---------------------------------------------------------------------------------------------
// Module scans (section walking and opcode scans over the raw bytes)
// ---------------------------------------------------------------------------------------------

/// The text of a module the binary reader cannot read: admission reports it as an invalid module.
const MALFORMED: &str = "invalid wasm module: ";
fn malformed(e: wasmparser::BinaryReaderError) -> String {
    format!("{MALFORMED}{e}")
}
/// The same text without the mark, for callers that add their own context.
fn unmarked(text: String) -> String {
    match text.strip_prefix(MALFORMED) {
        Some(rest) => rest.to_string(),
        None => text,
    }
}

fn raw_wait_notify_check(data: &[u8]) -> std::result::Result<(), String> {
    use wasmparser::{Operator, Parser, Payload};
    for payload in Parser::new(0).parse_all(data) {
        let payload = payload.map_err(malformed)?;
        if let Payload::CodeSectionEntry(body) = payload {
            let mut reader = body.get_operators_reader().map_err(malformed)?;
            while !reader.eof() {
                match reader.read().map_err(malformed)? {
                    Operator::MemoryAtomicNotify { .. }
                    | Operator::MemoryAtomicWait32 { .. }
                    | Operator::MemoryAtomicWait64 { .. } => {
                        return Err("raw atomic wait/notify is outside the scheduler ABI".to_string());
                    }
                    _ => {}
                }
            }
        }
    }
    Ok(())
}

/// Refuses raw `memory.atomic.wait32/wait64/notify` instructions (and malformed modules).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_check_no_raw_atomic_wait_notify(data: *const u8, len: usize, err: *mut *mut tw_error) -> bool {
    guarded(err, false, || match raw_wait_notify_check(unsafe { bytes(data, len) }) {
        Ok(()) => true,
        Err(text) => {
            set_err(err, &unmarked(text));
            false
        }
    })
}

pub const TW_ABI_LEGACY_SHARED_MEMORY: u8 = 0;
pub const TW_ABI_THREADED_DYNAMIC: u8 = 1;
pub const TW_ABI_NO_THREADS: u8 = 2;

#[repr(C)]
pub struct tw_thread_abi {
    pub kind: u8,
    pub memory_minimum_pages: u64,
    pub memory_maximum_pages: u64,
}

const THREADED_MARKER: &[u8] = b"tarnwick-wasi-sdk34-cpython3137-threads-v3";

fn classify_thread_abi(data: &[u8]) -> std::result::Result<tw_thread_abi, String> {
    use wasmparser::{Operator, Parser, Payload, TypeRef};
    raw_wait_notify_check(data)?;
    let (mut threads_v1, mut threads_v2, mut dylink_v12) = (false, false, false);
    let mut shared: Option<(u64, u64)> = None;
    let (mut marker_seen, mut marker_threaded) = (false, false);
    for payload in Parser::new(0).parse_all(data) {
        match payload.map_err(malformed)? {
            Payload::ImportSection(reader) => {
                for imp in reader.into_imports() {
                    let imp = imp.map_err(malformed)?;
                    match imp.module {
                        "tarnwick_threads_v1" => threads_v1 = true,
                        "tarnwick_threads_v2" => threads_v2 = true,
                        "tarnwick_dylink_v1" | "tarnwick_dylink_v2" => dylink_v12 = true,
                        _ => {}
                    }
                    if let TypeRef::Memory(mt) = imp.ty {
                        if mt.shared {
                            let Some(max) = mt.maximum else {
                                return Err("thread memory requires a fixed maximum".to_string());
                            };
                            if imp.module != "env" || imp.name != "memory" || mt.memory64 || max > 0x1000 || shared.is_some() {
                                return Err("unsupported thread shared-memory ABI".to_string());
                            }
                            shared = Some((mt.initial, max));
                        }
                    }
                }
            }
            Payload::MemorySection(reader) => {
                for mt in reader {
                    if mt.map_err(malformed)?.shared {
                        return Err("thread memory must be process-owned and imported".to_string());
                    }
                }
            }
            Payload::DataSection(reader) if shared.is_some() => {
                for d in reader {
                    if let wasmparser::DataKind::Active { .. } = d.map_err(malformed)?.kind {
                        return Err("thread data must use guarded passive initialization".to_string());
                    }
                }
            }
            Payload::CodeSectionEntry(body) if shared.is_some() => {
                let mut reader = body.get_operators_reader().map_err(malformed)?;
                while !reader.eof() {
                    match reader.read().map_err(malformed)? {
                        Operator::TableInit { .. }
                        | Operator::ElemDrop { .. }
                        | Operator::TableCopy { .. }
                        | Operator::TableFill { .. }
                        | Operator::TableSet { .. }
                        | Operator::TableGrow { .. } => {
                            return Err("thread table mutation requires coherent process-wide replay".to_string());
                        }
                        _ => {}
                    }
                }
            }
            Payload::CustomSection(section) if section.name() == "tarnwick.abi" => {
                if marker_seen {
                    return Err("duplicate thread ABI marker".to_string());
                }
                marker_seen = true;
                marker_threaded = section.data() == THREADED_MARKER;
            }
            _ => {}
        }
    }
    let Some((min, max)) = shared else {
        if threads_v1 || threads_v2 {
            return Err("thread scheduler imports require shared memory".to_string());
        }
        return Ok(tw_thread_abi { kind: TW_ABI_NO_THREADS, memory_minimum_pages: 0, memory_maximum_pages: 0 });
    };
    if marker_threaded && threads_v2 && !threads_v1 && !dylink_v12 {
        return Ok(tw_thread_abi { kind: TW_ABI_THREADED_DYNAMIC, memory_minimum_pages: min, memory_maximum_pages: max });
    }
    if threads_v1 && !threads_v2 && !dylink_v12 && max <= 0x400 {
        return Ok(tw_thread_abi { kind: TW_ABI_LEGACY_SHARED_MEMORY, memory_minimum_pages: min, memory_maximum_pages: max });
    }
    Err("shared memory requires an exact thread ABI".to_string())
}

/// The thread classification of a main executable: kind and the shared memory's page counts.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_classify_thread_abi(
    data: *const u8,
    len: usize,
    out: *mut tw_thread_abi,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || match classify_thread_abi(unsafe { bytes(data, len) }) {
        Ok(abi) => {
            unsafe { *out = abi };
            true
        }
        Err(text) => {
            set_err(err, &text);
            false
        }
    })
}

/// What the threaded loader reads from a threaded dynamic-loading executable beyond its
/// classification: its start function, where its `dylink.0` section lies, and (through the
/// visitor) the names of exports that re-export an import.
#[repr(C)]
pub struct tw_executable_facts {
    pub has_start: bool,
    pub start_function: u32,
    pub has_dylink: bool,
    pub dylink_offset: usize,
    pub dylink_len: usize,
}

fn executable_facts(data: &[u8], out: &mut tw_executable_facts, reexported: &mut dyn FnMut(&str)) -> std::result::Result<(), String> {
    use wasmparser::{ExternalKind, Parser, Payload, TypeRef};
    let (mut funcs, mut globals) = (0u64, 0u64);
    for payload in Parser::new(0).parse_all(data) {
        match payload.map_err(|e| e.to_string())? {
            Payload::ImportSection(reader) => {
                for imp in reader.into_imports() {
                    match imp.map_err(|e| e.to_string())?.ty {
                        TypeRef::Func(_) => {
                            funcs += 1;
                            if funcs > u64::from(u32::MAX) {
                                return Err("function index overflow".to_string());
                            }
                        }
                        TypeRef::Global(_) => {
                            globals += 1;
                            if globals > u64::from(u32::MAX) {
                                return Err("global index overflow".to_string());
                            }
                        }
                        _ => {}
                    }
                }
            }
            Payload::ExportSection(reader) => {
                for exp in reader {
                    let exp = exp.map_err(|e| e.to_string())?;
                    if exp.name == "__tarnwick_executable_start" {
                        return Err("reserved executable start export".to_string());
                    }
                    let reexport = match exp.kind {
                        ExternalKind::Func => u64::from(exp.index) < funcs,
                        ExternalKind::Global => u64::from(exp.index) < globals,
                        _ => false,
                    };
                    if reexport {
                        reexported(exp.name);
                    }
                }
            }
            Payload::StartSection { func, .. } => {
                out.has_start = true;
                out.start_function = func;
            }
            Payload::CustomSection(section) if section.name() == "dylink.0" => {
                if out.has_dylink || section.data().len() > 1_048_576 {
                    return Err("duplicate or oversized executable dylink metadata".to_string());
                }
                out.has_dylink = true;
                out.dylink_offset = section.data_offset();
                out.dylink_len = section.data().len();
            }
            _ => {}
        }
    }
    Ok(())
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_threaded_executable_facts(
    data: *const u8,
    len: usize,
    out: *mut tw_executable_facts,
    reexported: unsafe extern "C" fn(user: *mut c_void, name: *const u8, name_len: usize),
    user: *mut c_void,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || {
        let mut facts = tw_executable_facts { has_start: false, start_function: 0, has_dylink: false, dylink_offset: 0, dylink_len: 0 };
        let mut visit = |name: &str| unsafe { reexported(user, name.as_ptr(), name.len()) };
        match executable_facts(unsafe { bytes(data, len) }, &mut facts, &mut visit) {
            Ok(()) => {
                unsafe { *out = facts };
                true
            }
            Err(text) => {
                set_err(err, &text);
                false
            }
        }
    })
}

/// What the section walk of a threaded side library found.
#[repr(C)]
pub struct tw_library_scan {
    pub imports: u64,
    pub exports: u64,
    pub has_dylink: bool,
    pub dylink_offset: usize,
    pub dylink_len: usize,
    pub table_base_import: i64, // -1: none
    pub element_count: u64,
    pub tls_size: i64,  // -1: not exported
    pub tls_align: i64, // -1: not exported
}

/// The lists the walk hands out, each by a callback.
#[repr(C)]
pub struct tw_library_visitor {
    pub function_export: unsafe extern "C" fn(user: *mut c_void, name: *const u8, len: usize, index: u32),
    pub reexport: unsafe extern "C" fn(user: *mut c_void, name: *const u8, len: usize),
    pub data_export: unsafe extern "C" fn(user: *mut c_void, name: *const u8, len: usize, offset: u32),
    pub element: unsafe extern "C" fn(user: *mut c_void, function: u32),
}

/// The one i32 constant of a constant expression, if it is exactly that.
fn const_i32(expr: &wasmparser::ConstExpr) -> Option<i32> {
    use wasmparser::Operator;
    let mut ops = expr.get_operators_reader();
    let Ok(Operator::I32Const { value }) = ops.read() else { return None };
    match ops.read() {
        Ok(Operator::End) if ops.eof() => Some(value),
        _ => None,
    }
}

fn library_scan(data: &[u8], out: &mut tw_library_scan, visitor: &tw_library_visitor, user: *mut c_void) -> std::result::Result<(), String> {
    use wasmparser::{DataKind, ElementItems, ElementKind, ExternalKind, Operator, Parser, Payload, TypeRef};
    raw_wait_notify_check(data).map_err(unmarked)?;
    let err = |t: &str| Err(t.to_string());
    let (mut funcs, mut globals) = (0u64, 0u64);
    let mut defined_globals: Vec<Option<i32>> = Vec::new();
    let (mut start, mut abi_seen, mut abi_ok, mut elements) = (false, false, false, 0u32);
    let (mut tls_size, mut tls_align): (Option<u32>, Option<u32>) = (None, None);
    for payload in Parser::new(0).parse_all(data) {
        match payload.map_err(|e| e.to_string())? {
            Payload::ImportSection(reader) => {
                for imp in reader.into_imports() {
                    let imp = imp.map_err(|e| e.to_string())?;
                    out.imports += 1;
                    match imp.ty {
                        TypeRef::Func(_) => {
                            funcs += 1;
                            if funcs > u64::from(u32::MAX) {
                                return err("function index overflow");
                            }
                        }
                        TypeRef::Global(_) => {
                            if imp.module == "env" && imp.name == "__table_base" {
                                out.table_base_import = globals as i64;
                            }
                            globals += 1;
                            if globals > u64::from(u32::MAX) {
                                return err("global index overflow");
                            }
                        }
                        _ => {}
                    }
                }
            }
            Payload::TableSection(reader) if reader.count() > 0 => return err("threaded side table must be imported"),
            Payload::MemorySection(reader) if reader.count() > 0 => return err("threaded side memory must be imported"),
            Payload::TagSection(reader) if reader.count() > 0 => return err("threaded side exception tags must import the canonical main tag"),
            Payload::GlobalSection(reader) => {
                for g in reader {
                    defined_globals.push(const_i32(&g.map_err(|e| e.to_string())?.init_expr));
                }
            }
            Payload::ExportSection(reader) => {
                for exp in reader {
                    let exp = exp.map_err(|e| e.to_string())?;
                    out.exports += 1;
                    if exp.name.len() > 4096 {
                        return err("oversized side export name");
                    }
                    let (name, index) = (exp.name, exp.index);
                    match exp.kind {
                        ExternalKind::Func if u64::from(index) < funcs => unsafe { (visitor.reexport)(user, name.as_ptr(), name.len()) },
                        ExternalKind::Func => unsafe { (visitor.function_export)(user, name.as_ptr(), name.len(), index) },
                        ExternalKind::Global if u64::from(index) < globals => unsafe { (visitor.reexport)(user, name.as_ptr(), name.len()) },
                        ExternalKind::Global => {
                            let value = defined_globals.get((u64::from(index) - globals) as usize).copied().flatten();
                            if let Some(v) = value {
                                unsafe { (visitor.data_export)(user, name.as_ptr(), name.len(), v as u32) };
                            }
                            if name == "__tls_size" || name == "__tls_align" {
                                let Some(v) = value else { return err("TLS dimensions require constant exported globals") };
                                if name == "__tls_size" { tls_size = Some(v as u32) } else { tls_align = Some(v as u32) }
                            }
                        }
                        _ => {}
                    }
                }
            }
            Payload::StartSection { .. } => start = true,
            Payload::ElementSection(reader) => {
                for e in reader {
                    let e = e.map_err(|e| e.to_string())?;
                    let ElementKind::Active { table_index, offset_expr } = e.kind else {
                        return err("threaded side element segments must use their assigned table base");
                    };
                    let mut ops = offset_expr.get_operators_reader();
                    let base_ok = matches!(ops.read(), Ok(Operator::GlobalGet { global_index }) if i64::from(global_index) == out.table_base_import)
                        && matches!(ops.read(), Ok(Operator::End))
                        && ops.eof();
                    elements += 1;
                    if table_index.unwrap_or(0) != 0 || elements > 1 || !base_ok || out.table_base_import < 0 {
                        return err("threaded side element segment exceeds assigned table placement");
                    }
                    let ElementItems::Functions(items) = e.items else { return err("threaded side element expressions are unsupported") };
                    for f in items {
                        let f = f.map_err(|e| e.to_string())?;
                        out.element_count += 1;
                        unsafe { (visitor.element)(user, f) };
                    }
                }
            }
            Payload::DataSection(reader) => {
                for d in reader {
                    if let DataKind::Active { .. } = d.map_err(|e| e.to_string())?.kind {
                        return err("threaded side data requires guarded passive initialization");
                    }
                }
            }
            Payload::CodeSectionEntry(body) => {
                let mut reader = body.get_operators_reader().map_err(|e| e.to_string())?;
                while !reader.eof() {
                    match reader.read().map_err(|e| e.to_string())? {
                        Operator::TableInit { .. }
                        | Operator::ElemDrop { .. }
                        | Operator::TableCopy { .. }
                        | Operator::TableFill { .. }
                        | Operator::TableSet { .. }
                        | Operator::TableGrow { .. } => return err("side table mutation requires process registry operations"),
                        _ => {}
                    }
                }
            }
            Payload::CustomSection(section) if section.name() == "tarnwick.abi" => {
                if abi_seen || section.data() != THREADED_MARKER {
                    return err("threaded dynamic ABI mismatch");
                }
                abi_seen = true;
                abi_ok = true;
            }
            Payload::CustomSection(section) if section.name() == "dylink.0" => {
                if out.has_dylink || section.data().len() > 1_048_576 {
                    return err("duplicate or oversized dylink metadata");
                }
                out.has_dylink = true;
                out.dylink_offset = section.data_offset();
                out.dylink_len = section.data().len();
            }
            _ => {}
        }
    }
    if start {
        return err("threaded sides require explicit deferred initialization, without a module start");
    }
    if !abi_ok {
        return err("threaded dynamic ABI mismatch");
    }
    if !out.has_dylink {
        return err("missing dylink.0");
    }
    out.tls_size = tls_size.map_or(-1, i64::from);
    out.tls_align = tls_align.map_or(-1, i64::from);
    Ok(())
}

/// Walks a threaded side library's sections under the threaded loader's rules.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_threaded_library_scan(
    data: *const u8,
    len: usize,
    out: *mut tw_library_scan,
    visitor: *const tw_library_visitor,
    user: *mut c_void,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || {
        let mut scan = tw_library_scan { imports: 0, exports: 0, has_dylink: false, dylink_offset: 0, dylink_len: 0, table_base_import: -1, element_count: 0, tls_size: -1, tls_align: -1 };
        match library_scan(unsafe { bytes(data, len) }, &mut scan, unsafe { &*visitor }, user) {
            Ok(()) => {
                unsafe { *out = scan };
                true
            }
            Err(text) => {
                set_err(err, &text);
                false
            }
        }
    })
}

fn read_leb_u32(data: &[u8], pos: &mut usize) -> std::result::Result<u32, String> {
    let mut value: u64 = 0;
    for i in 0..5 {
        let b = *data.get(*pos).ok_or_else(|| "unexpected end of module".to_string())?;
        *pos += 1;
        value |= u64::from(b & 0x7F) << (7 * i);
        if b & 0x80 == 0 {
            return u32::try_from(value).map_err(|_| "invalid LEB128 integer".to_string());
        }
    }
    Err("invalid LEB128 integer".to_string())
}

fn push_leb(out: &mut Vec<u8>, mut v: u64) {
    loop {
        let b = (v & 0x7F) as u8;
        v >>= 7;
        if v == 0 {
            out.push(b);
            return;
        }
        out.push(b | 0x80);
    }
}

/// The module with its start section left out and its start function exported as
/// `__tarnwick_executable_start`, every other section unchanged and in order.
fn rewrite_start_export(data: &[u8], start: u32) -> std::result::Result<Vec<u8>, String> {
    if data.len() < 8 {
        return Err("unexpected end of module".to_string());
    }
    let mut out = data[..8].to_vec();
    let mut pos = 8;
    let mut exported = false;
    while pos < data.len() {
        let id = data[pos];
        pos += 1;
        let size = read_leb_u32(data, &mut pos)? as usize;
        let end = pos.checked_add(size).filter(|e| *e <= data.len()).ok_or_else(|| "unexpected end of module".to_string())?;
        let content = &data[pos..end];
        pos = end;
        match id {
            8 => {}
            7 => {
                let mut at = 0;
                let count = read_leb_u32(content, &mut at)?;
                let count = count.checked_add(1).ok_or_else(|| "export count overflow".to_string())?;
                let mut body = Vec::with_capacity(content.len() + 40);
                push_leb(&mut body, u64::from(count));
                body.extend_from_slice(&content[at..]);
                let name = b"__tarnwick_executable_start";
                push_leb(&mut body, name.len() as u64);
                body.extend_from_slice(name);
                body.push(0);
                push_leb(&mut body, u64::from(start));
                out.push(7);
                push_leb(&mut out, body.len() as u64);
                out.extend_from_slice(&body);
                exported = true;
            }
            _ => {
                out.push(id);
                push_leb(&mut out, size as u64);
                out.extend_from_slice(content);
            }
        }
    }
    if !exported {
        return Err("dynamic executable startup requires an export section".to_string());
    }
    Ok(out)
}

/// See `rewrite_start_export`; the new bytes go to a buffer freed with `tw_bytes_free`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_rewrite_executable_start(
    data: *const u8,
    len: usize,
    start: u32,
    out: *mut *mut u8,
    out_len: *mut usize,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || match rewrite_start_export(unsafe { bytes(data, len) }, start) {
        Ok(v) => {
            let b = v.into_boxed_slice();
            unsafe {
                *out_len = b.len();
                *out = Box::into_raw(b) as *mut u8;
            }
            true
        }
        Err(text) => {
            set_err(err, &text);
            false
        }
    })
}

/// Calls `visit(user, name, name_len, data, data_len)` for every custom section in file order;
/// the walk stops with false when the module is malformed (error in `*err`) or when `visit`
/// returns false.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_visit_custom_sections(
    data: *const u8,
    len: usize,
    visit: unsafe extern "C" fn(user: *mut c_void, name: *const u8, name_len: usize, data: *const u8, data_len: usize) -> bool,
    user: *mut c_void,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || {
        use wasmparser::{Parser, Payload};
        for payload in Parser::new(0).parse_all(unsafe { bytes(data, len) }) {
            match payload {
                Err(e) => {
                    set_err(err, &e.to_string());
                    return false;
                }
                Ok(Payload::CustomSection(s)) => {
                    let (n, d) = (s.name(), s.data());
                    if !unsafe { visit(user, n.as_ptr(), n.len(), d.as_ptr(), d.len()) } {
                        return false;
                    }
                }
                Ok(_) => {}
            }
        }
        true
    })
}

/// Whether the module has a start section (false with the parser's error for malformed bytes).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_has_start_section(data: *const u8, len: usize, out: *mut bool, err: *mut *mut tw_error) -> bool {
    guarded(err, false, || {
        use wasmparser::{Parser, Payload};
        let mut found = false;
        for payload in Parser::new(0).parse_all(unsafe { bytes(data, len) }) {
            match payload {
                Err(e) => {
                    set_err(err, &e.to_string());
                    return false;
                }
                Ok(Payload::StartSection { .. }) => found = true,
                Ok(_) => {}
            }
        }
        unsafe { *out = found };
        true
    })
}

/// SHA-256 of `len` bytes into `out[32]`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_sha256(data: *const u8, len: usize, out: *mut u8) {
    guarded(no_err(), (), || {
        use sha2::Digest;
        let digest = sha2::Sha256::digest(unsafe { bytes(data, len) });
        unsafe { ptr::copy_nonoverlapping(digest.as_ptr(), out, 32) };
    })
}

// ---------------------------------------------------------------------------------------------
// Store data: limiter and hooks
// ---------------------------------------------------------------------------------------------

/// Callbacks into C++ for one store; `user` is the C++ store data.
#[repr(C)]
pub struct tw_store_callbacks {
    /// 1 yes, 0 no, -1 an error (text through `tw_set_callback_error`).
    pub memory_growing: Option<unsafe extern "C" fn(user: *mut c_void, current: usize, desired: usize, maximum: usize) -> i32>,
    pub memory_grow_failed: Option<unsafe extern "C" fn(user: *mut c_void)>,
    pub table_growing: Option<unsafe extern "C" fn(user: *mut c_void, current: usize, desired: usize, maximum: usize) -> i32>,
    pub table_grow_failed: Option<unsafe extern "C" fn(user: *mut c_void)>,
    /// Around every host-function call: kind TW_HOOK_ENTER_HOST before its first poll and
    /// TW_HOOK_LEAVE_HOST after it finished; `fuel` is the store's remaining fuel. Answers
    /// TW_HOOK_OK, TW_HOOK_TRAP (text through `tw_set_callback_error`) or TW_HOOK_EXIT
    /// (status in `*exit_status`).
    pub call_hook: Option<unsafe extern "C" fn(user: *mut c_void, kind: u32, fuel: u64, exit_status: *mut i32) -> i32>,
    /// The start-up slot of a thread store: TW_STARTUP_ACQUIRE before its instantiation answers
    /// TW_STARTUP_PROCEED, TW_STARTUP_RETRY (the task yields once and asks again) or
    /// TW_STARTUP_FAIL (text through `tw_set_callback_error`); TW_STARTUP_RELEASE after it, with
    /// `failed` telling whether the instantiation failed, answers TW_STARTUP_PROCEED or
    /// TW_STARTUP_FAIL.
    pub thread_startup: Option<unsafe extern "C" fn(user: *mut c_void, phase: u32, value: u64) -> i32>,
    /// The function-table layout a threaded dynamic-loading thread store built: (name, index)
    /// pairs in export order and the table's size. Answers TW_STARTUP_PROCEED or TW_STARTUP_FAIL.
    pub thread_layout: Option<unsafe extern "C" fn(user: *mut c_void, entries: *const tw_layout_entry, n: usize, table_size: u64) -> i32>,
}

#[repr(C)]
pub struct tw_layout_entry {
    pub name: *const u8,
    pub name_len: usize,
    pub index: u64,
}

pub const TW_STARTUP_ACQUIRE: u32 = 0;
pub const TW_STARTUP_RELEASE: u32 = 1;
pub const TW_STARTUP_CHARGE: u32 = 2;
pub const TW_STARTUP_PROCEED: i32 = 0;
pub const TW_STARTUP_RETRY: i32 = 1;
pub const TW_STARTUP_FAIL: i32 = 2;

pub const TW_HOOK_ENTER_HOST: u32 = 2;
pub const TW_HOOK_LEAVE_HOST: u32 = 3;
pub const TW_HOOK_OK: i32 = 0;
pub const TW_HOOK_TRAP: i32 = 2;
pub const TW_HOOK_EXIT: i32 = 4;

/// The error value that ends a guest with an exit status.
#[derive(Debug)]
pub struct GuestExit(pub i32);
impl std::fmt::Display for GuestExit {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        write!(f, "guest exited with status {}", self.0)
    }
}
impl std::error::Error for GuestExit {}

thread_local! {
    static CALLBACK_ERROR: std::cell::RefCell<Option<String>> = const { std::cell::RefCell::new(None) };
}

/// Lets a C++ callback attach a text to the error it is about to answer.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_set_callback_error(msg: *const c_char) {
    guarded(no_err(), (), || {
        let s = unsafe { cstr(msg) }.unwrap_or("host error").to_string();
        CALLBACK_ERROR.with(|c| *c.borrow_mut() = Some(s));
    })
}

fn take_callback_error() -> Error {
    let s = CALLBACK_ERROR.with(|c| c.borrow_mut().take()).unwrap_or_else(|| "host error".into());
    Error::msg(s)
}

static NO_CALLBACKS: tw_store_callbacks =
    tw_store_callbacks { memory_growing: None, memory_grow_failed: None, table_growing: None, table_grow_failed: None, call_hook: None, thread_startup: None, thread_layout: None };

struct CLimiter {
    user: SendPtr,
    cb: &'static tw_store_callbacks,
    instances: usize,
    tables: usize,
    memories: usize,
}

fn limiter_answer(r: i32) -> Result<bool> {
    match r {
        1 => Ok(true),
        0 => Ok(false),
        _ => Err(take_callback_error()),
    }
}

impl ResourceLimiter for CLimiter {
    fn memory_growing(&mut self, current: usize, desired: usize, maximum: Option<usize>) -> Result<bool> {
        match self.cb.memory_growing {
            None => Ok(true),
            Some(f) => limiter_answer(unsafe { f(self.user.0, current, desired, maximum.unwrap_or(usize::MAX)) }),
        }
    }
    fn memory_grow_failed(&mut self, _error: Error) -> Result<()> {
        if let Some(f) = self.cb.memory_grow_failed {
            unsafe { f(self.user.0) };
        }
        Ok(())
    }
    fn table_growing(&mut self, current: usize, desired: usize, maximum: Option<usize>) -> Result<bool> {
        match self.cb.table_growing {
            None => Ok(true),
            Some(f) => limiter_answer(unsafe { f(self.user.0, current, desired, maximum.unwrap_or(usize::MAX)) }),
        }
    }
    fn table_grow_failed(&mut self, _error: Error) -> Result<()> {
        if let Some(f) = self.cb.table_grow_failed {
            unsafe { f(self.user.0) };
        }
        Ok(())
    }
    fn instances(&self) -> usize {
        self.instances
    }
    fn tables(&self) -> usize {
        self.tables
    }
    fn memories(&self) -> usize {
        self.memories
    }
}

pub struct HostData {
    user: SendPtr,
    cb: &'static tw_store_callbacks,
    limiter: CLimiter,
    /// The main instance's exported linear memory, once instantiated.
    main_memory: Option<Memory>,
    /// The process's shared linear memory, in the stores of a threaded program.
    shared_memory: Option<SharedMemory>,
    /// Guest functions handed to C++ (index = handle), valid for the store's life.
    funcs: Vec<Func>,
    /// The host-function table the store was built over (side instances link against it).
    linker: Option<Linker<HostData>>,
    /// The main instance, once instantiated.
    main_instance: Option<wasmtime::Instance>,
    /// Items handed to C++ by handle; host calls give back what they took (`tw_hostcall_handle_truncate`).
    externs: Vec<Extern>,
    /// Side instances of the store (index = instance handle).
    side_instances: Vec<wasmtime::Instance>,
    /// The main instance's function table as the FFI found it (looked up once).
    ffi_table: Option<wasmtime::Table>,
    /// Function types the FFI has read, by the function's raw reference (direct-mapped,
    /// `FFI_TYPE_SLOTS` entries once used).
    ffi_types: Vec<FfiTypeEntry>,
    /// Value buffers of finished nested calls, kept for the next ones (at most `VAL_POOL_MAX`).
    val_pool: Vec<Vec<Val>>,
}

const FFI_TYPE_SLOTS: usize = 256;
const VAL_POOL_MAX: usize = 16;
const VAL_BUFFER_MAX: usize = 32;
const FFI_MAX_PARAMS: usize = 32;
const FFI_MAX_RESULTS: usize = 8;

/// The kinds of a function's type as `tw_hostcall_func_type` gives them; `fits` false when the
/// type has more parameters or results than that function's callers give room for.
#[derive(Clone, Copy)]
struct FfiTypeEntry {
    key: usize,
    fits: bool,
    nparams: u8,
    nresults: u8,
    kinds: [u8; FFI_MAX_PARAMS + FFI_MAX_RESULTS],
}

impl FfiTypeEntry {
    const EMPTY: FfiTypeEntry = FfiTypeEntry { key: 0, fits: false, nparams: 0, nresults: 0, kinds: [0; FFI_MAX_PARAMS + FFI_MAX_RESULTS] };

    fn of(key: usize, ty: &wasmtime::FuncType) -> Self {
        let mut e = FfiTypeEntry { key, ..Self::EMPTY };
        if ty.params().len() > FFI_MAX_PARAMS || ty.results().len() > FFI_MAX_RESULTS {
            return e;
        }
        e.fits = true;
        e.nparams = ty.params().len() as u8;
        e.nresults = ty.results().len() as u8;
        for (i, p) in ty.params().enumerate() {
            e.kinds[i] = kind_of(&p);
        }
        for (i, r) in ty.results().enumerate() {
            e.kinds[FFI_MAX_PARAMS + i] = kind_of(&r);
        }
        e
    }

    fn is(&self, params: &[u8], results: &[u8]) -> bool {
        self.fits
            && params == &self.kinds[..self.nparams as usize]
            && results == &self.kinds[FFI_MAX_PARAMS..FFI_MAX_PARAMS + self.nresults as usize]
    }
}

impl HostData {
    fn new(user: SendPtr, cb: &'static tw_store_callbacks, instances: usize, tables: usize, memories: usize) -> Self {
        HostData { user, cb, limiter: CLimiter { user, cb, instances, tables, memories }, main_memory: None, shared_memory: None, funcs: Vec::new(), linker: None, main_instance: None, externs: Vec::new(), side_instances: Vec::new(), ffi_table: None, ffi_types: Vec::new(), val_pool: Vec::new() }
    }

    /// An empty value buffer, from the pool when it holds one.
    fn take_vals(&mut self) -> Vec<Val> {
        self.val_pool.pop().unwrap_or_default()
    }

    /// Gives a value buffer back to the pool (small ones only, while it has room).
    fn give_vals(&mut self, mut v: Vec<Val>) {
        if v.capacity() == 0 || v.capacity() > VAL_BUFFER_MAX || self.val_pool.len() >= VAL_POOL_MAX {
            return;
        }
        v.clear();
        self.val_pool.push(v);
    }
}

// ---------------------------------------------------------------------------------------------
// Host-function tables
// ---------------------------------------------------------------------------------------------

pub const TW_HOST_READY: i32 = 0;
pub const TW_HOST_PENDING: i32 = 1;
pub const TW_HOST_TRAP: i32 = 2;
pub const TW_HOST_CALL: i32 = 3;
pub const TW_HOST_EXIT: i32 = 4;

/// A host call in progress as the C callback sees it (valid only during the callback).
pub struct tw_hostcall {
    caller: *mut c_void, // &mut Caller<'_, HostData>
    frame: *mut CallFrame,
}

pub type tw_host_fn = unsafe extern "C" fn(
    env: *mut c_void,
    call: *mut tw_hostcall,
    args: *const tw_val,
    nargs: usize,
    results: *mut tw_val,
    nresults: usize,
) -> i32;

struct HostFnDef {
    cb: tw_host_fn,
    env: SendPtr,
    state_drop: Option<unsafe extern "C" fn(env: *mut c_void, state: *mut c_void)>,
    env_drop: Option<unsafe extern "C" fn(env: *mut c_void)>,
}

impl Drop for HostFnDef {
    fn drop(&mut self) {
        if let Some(f) = self.env_drop {
            unsafe { f(self.env.0) };
        }
    }
}

/// What one host call keeps across the polls of its guest.
struct CallFrame {
    def: Arc<HostFnDef>,
    state: SendPtr,
    trap: Option<Error>,
    exit: Option<i32>,
    request: Option<(Func, Vec<Val>)>,
    /// The zeroed results of a request whose result types the caller gave.
    request_results: Option<Vec<Val>>,
    instantiate: Option<(Module, Vec<Extern>)>,
    nested_instance: Option<usize>,
    nested_results: Vec<Val>,
    nested_error: Option<Error>,
    nested_done: bool,
    polls: u32,
}

impl Drop for CallFrame {
    fn drop(&mut self) {
        if !self.state.0.is_null() {
            if let Some(f) = self.def.state_drop {
                unsafe { f(self.def.env.0, self.state.0) };
            }
        }
    }
}

impl CallFrame {
    fn new(def: Arc<HostFnDef>) -> Self {
        CallFrame {
            def,
            state: SendPtr(ptr::null_mut()),
            trap: None,
            exit: None,
            request: None,
            request_results: None,
            instantiate: None,
            nested_instance: None,
            nested_results: Vec::new(),
            nested_error: None,
            nested_done: false,
            polls: 0,
        }
    }

    fn invoke(&mut self, caller: &mut Caller<'_, HostData>, params: &[Val], results: &mut [Val]) -> i32 {
        let mut args = [tw_val { kind: 0, bits: 0 }; 16];
        let mut res = [tw_val { kind: 0, bits: 0 }; 4];
        if params.len() > args.len() || results.len() > res.len() {
            self.trap = Some(Error::msg("host function signature is too long"));
            return TW_HOST_TRAP;
        }
        for (a, p) in args.iter_mut().zip(params) {
            *a = from_val(p);
        }
        for (r, v) in res.iter_mut().zip(results.iter()) {
            *r = from_val(v);
        }
        let mut hc = tw_hostcall { caller: caller as *mut Caller<'_, HostData> as *mut c_void, frame: self as *mut CallFrame };
        self.polls = self.polls.saturating_add(1);
        let st = unsafe { (self.def.cb)(self.def.env.0, &mut hc, args.as_ptr(), params.len(), res.as_mut_ptr(), results.len()) };
        if st == TW_HOST_READY {
            for (r, v) in results.iter_mut().zip(res.iter()) {
                *r = to_val(v);
            }
        }
        st
    }

    fn error(&mut self) -> Error {
        if let Some(code) = self.exit.take() {
            return Error::new(GuestExit(code));
        }
        self.trap.take().unwrap_or_else(|| Error::msg("host function failed"))
    }
}

/// Pending exactly once: the C++ callback has recorded why the guest waits; the guest's fiber
/// suspends, the task's poll returns pending, and the next poll continues the call.
struct YieldOnce(bool);
impl Future for YieldOnce {
    type Output = ();
    fn poll(mut self: Pin<&mut Self>, cx: &mut Context<'_>) -> Poll<()> {
        if self.0 {
            Poll::Ready(())
        } else {
            self.0 = true;
            cx.waker().wake_by_ref();
            Poll::Pending
        }
    }
}

/// The store's hook around one host call: enter before its first poll, leave after it
/// finished, however many suspensions lie between.
fn import_hook(caller: &mut Caller<'_, HostData>, kind: u32) -> Result<()> {
    let d = caller.data();
    let Some(hook) = d.cb.call_hook else { return Ok(()) };
    let user = d.user.0;
    let fuel = caller.get_fuel().unwrap_or(0);
    let mut status = 0i32;
    match unsafe { hook(user, kind, fuel, &mut status) } {
        TW_HOOK_OK => Ok(()),
        TW_HOOK_EXIT => Err(Error::new(GuestExit(status))),
        _ => Err(take_callback_error()),
    }
}

fn catch_host<T>(f: impl FnOnce() -> Result<T>) -> Result<T> {
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(r) => r,
        Err(_) => Err(Error::msg(PANIC_TEXT)),
    }
}

fn run_async_host<'a>(
    def: Arc<HostFnDef>,
    mut caller: Caller<'a, HostData>,
    params: &'a [Val],
    results: &'a mut [Val],
) -> Box<dyn Future<Output = Result<()>> + Send + 'a> {
    Box::new(async move {
        catch_host(|| import_hook(&mut caller, TW_HOOK_ENTER_HOST))?;
        let mut frame = CallFrame::new(def);
        loop {
            match catch_host(|| Ok(frame.invoke(&mut caller, params, results)))? {
                TW_HOST_READY => {
                    let done = std::mem::take(&mut frame.nested_results);
                    caller.data_mut().give_vals(done);
                    drop(frame);
                    return catch_host(|| import_hook(&mut caller, TW_HOOK_LEAVE_HOST));
                }
                TW_HOST_PENDING => YieldOnce(false).await,
                TW_HOST_CALL if frame.instantiate.is_some() => {
                    let (module, imports) = frame.instantiate.take().unwrap();
                    match wasmtime::Instance::new_async(&mut caller, &module, &imports).await {
                        Ok(inst) => {
                            caller.data_mut().side_instances.push(inst);
                            frame.nested_instance = Some(caller.data().side_instances.len() - 1);
                            frame.nested_results.clear();
                            frame.nested_error = None;
                        }
                        Err(e) => {
                            frame.nested_results.clear();
                            frame.nested_error = Some(e);
                        }
                    }
                    frame.nested_done = true;
                }
                TW_HOST_CALL => {
                    let (f, args) = frame.request.take().ok_or_else(|| format_err!("nested call without a request"))?;
                    let mut res: Vec<Val> = match frame.request_results.take() {
                        Some(r) => r,
                        None => f.ty(&caller).results().map(|t| zero_of(&t)).collect(),
                    };
                    match f.call_async(&mut caller, &args, &mut res).await {
                        Ok(()) => {
                            let old = std::mem::replace(&mut frame.nested_results, res);
                            caller.data_mut().give_vals(old);
                            frame.nested_error = None;
                        }
                        Err(e) => {
                            frame.nested_results.clear();
                            caller.data_mut().give_vals(res);
                            frame.nested_error = Some(e);
                        }
                    }
                    caller.data_mut().give_vals(args);
                    frame.nested_done = true;
                }
                _ => return Err(frame.error()),
            }
        }
    })
}

fn run_sync_host(def: &Arc<HostFnDef>, mut caller: Caller<'_, HostData>, params: &[Val], results: &mut [Val]) -> Result<()> {
    catch_host(|| {
        import_hook(&mut caller, TW_HOOK_ENTER_HOST)?;
        let mut frame = CallFrame::new(def.clone());
        match frame.invoke(&mut caller, params, results) {
            TW_HOST_READY => {
                drop(frame);
                import_hook(&mut caller, TW_HOOK_LEAVE_HOST)
            }
            TW_HOST_PENDING | TW_HOST_CALL => Err(format_err!("synchronous host function cannot suspend")),
            _ => Err(frame.error()),
        }
    })
}

pub struct tw_linker {
    linker: Linker<HostData>,
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_linker_new(e: *const tw_engine) -> *mut tw_linker {
    guarded(no_err(), ptr::null_mut(), || {
        Box::into_raw(Box::new(tw_linker { linker: Linker::new(unsafe { &(*e).engine }) }))
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_linker_clone(l: *const tw_linker) -> *mut tw_linker {
    guarded(no_err(), ptr::null_mut(), || Box::into_raw(Box::new(tw_linker { linker: unsafe { (*l).linker.clone() } })))
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_linker_free(l: *mut tw_linker) {
    guarded(no_err(), (), || {
        if !l.is_null() {
            drop(unsafe { Box::from_raw(l) });
        }
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_linker_allow_shadowing(l: *mut tw_linker, allow: bool) {
    guarded(no_err(), (), || {
        unsafe { (*l).linker.allow_shadowing(allow) };
    })
}

/// Defines one host function under (module, name). `env` is handed to every call and freed
/// with `env_drop` when the last table holding the definition goes.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_linker_define(
    l: *mut tw_linker,
    module: *const c_char,
    name: *const c_char,
    params: *const u8,
    nparams: usize,
    results: *const u8,
    nresults: usize,
    is_async: bool,
    cb: tw_host_fn,
    env: *mut c_void,
    state_drop: Option<unsafe extern "C" fn(env: *mut c_void, state: *mut c_void)>,
    env_drop: Option<unsafe extern "C" fn(env: *mut c_void)>,
    err: *mut *mut tw_error,
) -> bool {
    guarded(err, false, || {
        let linker = unsafe { &mut (*l).linker };
        let p: Vec<ValType> = unsafe { bytes(params, nparams) }.iter().map(|k| valtype(*k)).collect();
        let r: Vec<ValType> = unsafe { bytes(results, nresults) }.iter().map(|k| valtype(*k)).collect();
        let ty = FuncType::new(linker.engine(), p, r);
        let def = Arc::new(HostFnDef { cb, env: SendPtr(env), state_drop, env_drop });
        let (m, n) = unsafe { (cstr(module).unwrap_or(""), cstr(name).unwrap_or("")) };
        let r = if is_async {
            linker.func_new_async(m, n, ty, move |caller, params, results| run_async_host(def.clone(), caller, params, results))
        } else {
            linker.func_new(m, n, ty, move |caller, params, results| run_sync_host(&def, caller, params, results))
        };
        match r {
            Ok(_) => true,
            Err(e) => {
                set_err(err, &chain_text(&e));
                false
            }
        }
    })
}

/// Every import of the module resolvable from the table (the pre-instantiation check).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_linker_check(l: *const tw_linker, m: *const tw_module, err: *mut *mut tw_error) -> bool {
    guarded(err, false, || match unsafe { (*l).linker.instantiate_pre(&(*m).module) } {
        Ok(_) => true,
        Err(e) => {
            set_err(err, &chain_text(&e));
            false
        }
    })
}

// --- what a host callback may do with its tw_hostcall ----------------------------------------

unsafe fn hc_caller<'a>(hc: *mut tw_hostcall) -> &'a mut Caller<'static, HostData> {
    unsafe { &mut *((*hc).caller as *mut Caller<'static, HostData>) }
}
unsafe fn hc_frame<'a>(hc: *mut tw_hostcall) -> &'a mut CallFrame {
    unsafe { &mut *(*hc).frame }
}

/// The C++ data of the calling store.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_user(hc: *mut tw_hostcall) -> *mut c_void {
    guarded(no_err(), ptr::null_mut(), || unsafe { hc_caller(hc).data().user.0 })
}

/// Per-call C++ state kept across polls (`state_drop` frees it when the call is abandoned).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_state(hc: *mut tw_hostcall) -> *mut c_void {
    guarded(no_err(), ptr::null_mut(), || unsafe { hc_frame(hc).state.0 })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_set_state(hc: *mut tw_hostcall, s: *mut c_void) {
    guarded(no_err(), (), || unsafe { hc_frame(hc).state = SendPtr(s) })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_poll_count(hc: *mut tw_hostcall) -> u32 {
    guarded(no_err(), 0, || unsafe { hc_frame(hc).polls })
}

/// The linear memory of the host call: the store's main memory once recorded, else the calling
/// instance's export "memory" (local or shared). Null with `*len` 0 when there is none. The
/// pointer stays valid until guest code runs again.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_memory(hc: *mut tw_hostcall, len: *mut usize, shared: *mut bool) -> *mut u8 {
    guarded(no_err(), ptr::null_mut(), || {
        let caller = unsafe { hc_caller(hc) };
        unsafe {
            *len = 0;
            *shared = false;
        }
        if let Some(m) = caller.data().shared_memory.as_ref() {
            let d = m.data();
            unsafe {
                *len = d.len();
                *shared = true;
            }
            return d.as_ptr() as *mut u8;
        }
        if let Some(m) = caller.data().main_memory {
            let d = m.data_mut(&mut *caller);
            unsafe { *len = d.len() };
            return d.as_mut_ptr();
        }
        match caller.get_export("memory") {
            Some(Extern::Memory(m)) => {
                let d = m.data_mut(&mut *caller);
                unsafe { *len = d.len() };
                d.as_mut_ptr()
            }
            Some(Extern::SharedMemory(m)) => {
                let d = m.data();
                unsafe {
                    *len = d.len();
                    *shared = true;
                }
                d.as_ptr() as *mut u8
            }
            _ => ptr::null_mut(),
        }
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_fuel(hc: *mut tw_hostcall) -> u64 {
    guarded(no_err(), 0, || unsafe { hc_caller(hc).get_fuel().unwrap_or(0) })
}

/// Ends the call with a trap of this text; the callback then answers TW_HOST_TRAP.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_trap(hc: *mut tw_hostcall, msg: *const c_char) -> i32 {
    guarded(no_err(), TW_HOST_TRAP, || {
        unsafe { hc_frame(hc).trap = Some(Error::msg(cstr(msg).unwrap_or("trap").to_string())) };
        TW_HOST_TRAP
    })
}

/// Ends the guest with an exit status; the callback then answers TW_HOST_EXIT.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_exit(hc: *mut tw_hostcall, status: i32) -> i32 {
    guarded(no_err(), TW_HOST_EXIT, || {
        unsafe { hc_frame(hc).exit = Some(status) };
        TW_HOST_EXIT
    })
}

/// Handle of an exported function of the calling instance, or -1.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_export_func(hc: *mut tw_hostcall, name: *const c_char) -> i64 {
    guarded(no_err(), -1, || {
        let caller = unsafe { hc_caller(hc) };
        match caller.get_export(unsafe { cstr(name) }.unwrap_or("")) {
            Some(Extern::Func(f)) => {
                caller.data_mut().funcs.push(f);
                (caller.data().funcs.len() - 1) as i64
            }
            _ => -1,
        }
    })
}

/// Asks for a nested guest call of `handle` with `args`; the callback then answers TW_HOST_CALL
/// and is called again once the nested call has ended (`tw_hostcall_nested_result`).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_request_call(hc: *mut tw_hostcall, handle: i64, args: *const tw_val, nargs: usize) -> i32 {
    guarded(no_err(), TW_HOST_TRAP, || {
        let caller = unsafe { hc_caller(hc) };
        let frame = unsafe { hc_frame(hc) };
        let Some(f) = usize::try_from(handle).ok().and_then(|h| caller.data().funcs.get(h).copied()) else {
            frame.trap = Some(Error::msg("bad function handle"));
            return TW_HOST_TRAP;
        };
        let a: Vec<Val> = (0..nargs).map(|i| to_val(unsafe { &*args.add(i) })).collect();
        frame.request = Some((f, a));
        frame.nested_done = false;
        TW_HOST_CALL
    })
}

/// After a nested call: 1 done (results copied), 0 it failed (answering TW_HOST_TRAP passes its
/// error on), -1 no nested call has ended.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_nested_result(hc: *mut tw_hostcall, out: *mut tw_val, n: usize) -> i32 {
    guarded(no_err(), -1, || {
        let frame = unsafe { hc_frame(hc) };
        if !frame.nested_done {
            return -1;
        }
        frame.nested_done = false;
        if let Some(e) = frame.nested_error.take() {
            frame.trap = Some(e);
            return 0;
        }
        for (i, v) in frame.nested_results.iter().take(n).enumerate() {
            unsafe { *out.add(i) = from_val(v) };
        }
        1
    })
}

// --- items of the store by handle: exports, globals, tables, side instances, host functions ---

fn push_extern(caller: &mut Caller<'static, HostData>, e: Extern) -> i64 {
    caller.data_mut().externs.push(e);
    (caller.data().externs.len() - 1) as i64
}

fn extern_at(caller: &Caller<'static, HostData>, h: i64) -> Option<Extern> {
    usize::try_from(h).ok().and_then(|i| caller.data().externs.get(i).cloned())
}

/// The number of handles held now; handles taken after it go with `tw_hostcall_handle_truncate`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_handle_mark(hc: *mut tw_hostcall) -> usize {
    guarded(no_err(), 0, || unsafe { hc_caller(hc).data().externs.len() })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_handle_truncate(hc: *mut tw_hostcall, mark: usize) {
    guarded(no_err(), (), || unsafe { hc_caller(hc).data_mut().externs.truncate(mark) })
}

/// The export `name` of an instance (-1: the main instance; otherwise a side-instance handle)
/// as an item handle, or -1 when there is none.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_instance_export(hc: *mut tw_hostcall, instance: i64, name: *const c_char) -> i64 {
    guarded(no_err(), -1, || {
        let caller = unsafe { hc_caller(hc) };
        let inst = if instance < 0 {
            caller.data().main_instance
        } else {
            caller.data().side_instances.get(instance as usize).copied()
        };
        let Some(inst) = inst else { return -1 };
        match inst.get_export(&mut *caller, unsafe { cstr(name) }.unwrap_or("")) {
            Some(e) => push_extern(caller, e),
            None => -1,
        }
    })
}

/// Whether the store has a main instance.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_has_main_instance(hc: *mut tw_hostcall) -> bool {
    guarded(no_err(), false, || unsafe { hc_caller(hc).data().main_instance.is_some() })
}

pub const TW_EXTERN_TAG: u32 = 5;

#[repr(C)]
pub struct tw_extern_info {
    pub kind: u32,       // TW_EXTERN_* (TW_EXTERN_TAG for a tag)
    pub mutable: bool,   // a global's mutability
    pub value_kind: u8,  // a global's value type (TW_I32..TW_F64, 255 otherwise)
    pub shared: bool,    // a shared memory
    pub is64: bool,      // a 64-bit memory or table
    pub funcref: bool,   // a table of function references
    pub size: u64,       // a memory's bytes, a table's entries
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_extern_info(hc: *mut tw_hostcall, h: i64, out: *mut tw_extern_info) -> bool {
    guarded(no_err(), false, || {
        let caller = unsafe { hc_caller(hc) };
        let Some(e) = extern_at(caller, h) else { return false };
        let mut info = tw_extern_info { kind: TW_EXTERN_OTHER, mutable: false, value_kind: 255, shared: false, is64: false, funcref: false, size: 0 };
        match e {
            Extern::Func(_) => info.kind = TW_EXTERN_FUNC,
            Extern::Global(g) => {
                let t = g.ty(&*caller);
                info.kind = TW_EXTERN_GLOBAL;
                info.mutable = t.mutability() == wasmtime::Mutability::Var;
                info.value_kind = kind_of(t.content());
            }
            Extern::Table(t) => {
                let ty = t.ty(&*caller);
                info.kind = TW_EXTERN_TABLE;
                info.is64 = ty.is_64();
                info.funcref = ty.element().heap_type().is_func();
                info.size = t.size(&*caller);
            }
            Extern::Memory(m) => {
                info.kind = TW_EXTERN_MEMORY;
                info.is64 = m.ty(&*caller).is_64();
                info.size = m.data_size(&*caller) as u64;
            }
            Extern::SharedMemory(m) => {
                info.kind = TW_EXTERN_MEMORY;
                info.shared = true;
                info.is64 = m.ty().is_64();
                info.size = m.data_size() as u64;
            }
            Extern::Tag(_) => info.kind = TW_EXTERN_TAG,
        }
        unsafe { *out = info };
        true
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_global_get(hc: *mut tw_hostcall, h: i64, out: *mut tw_val) -> bool {
    guarded(no_err(), false, || {
        let caller = unsafe { hc_caller(hc) };
        let Some(Extern::Global(g)) = extern_at(caller, h) else { return false };
        let v = from_val(&g.get(&mut *caller));
        if v.kind == 255 {
            return false;
        }
        unsafe { *out = v };
        true
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_global_set(hc: *mut tw_hostcall, h: i64, v: tw_val) -> bool {
    guarded(no_err(), false, || {
        let caller = unsafe { hc_caller(hc) };
        let Some(Extern::Global(g)) = extern_at(caller, h) else { return false };
        g.set(&mut *caller, to_val(&v)).is_ok()
    })
}

/// A new global of the store holding `v`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_global_new(hc: *mut tw_hostcall, mutable: bool, v: tw_val) -> i64 {
    guarded(no_err(), -1, || {
        let caller = unsafe { hc_caller(hc) };
        let ty = wasmtime::GlobalType::new(valtype(v.kind), if mutable { wasmtime::Mutability::Var } else { wasmtime::Mutability::Const });
        match wasmtime::Global::new(&mut *caller, ty, to_val(&v)) {
            Ok(g) => push_extern(caller, Extern::Global(g)),
            Err(_) => -1,
        }
    })
}

/// The entry `index` of a function table: a handle of its function, -1 for null, -2 when the
/// index is outside the table or the item is not a function table.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_table_get(hc: *mut tw_hostcall, table: i64, index: u64) -> i64 {
    guarded(no_err(), -2, || {
        let caller = unsafe { hc_caller(hc) };
        let Some(Extern::Table(t)) = extern_at(caller, table) else { return -2 };
        match t.get(&mut *caller, index) {
            Some(wasmtime::Ref::Func(Some(f))) => push_extern(caller, Extern::Func(f)),
            Some(wasmtime::Ref::Func(None)) => -1,
            _ => -2,
        }
    })
}

fn func_ref(caller: &Caller<'static, HostData>, f: i64) -> Option<wasmtime::Ref> {
    if f < 0 {
        return Some(wasmtime::Ref::Func(None));
    }
    match extern_at(caller, f) {
        Some(Extern::Func(func)) => Some(wasmtime::Ref::Func(Some(func))),
        _ => None,
    }
}

/// Stores a function (-1: null) in a table entry; false with the error in `*err`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_table_set(hc: *mut tw_hostcall, table: i64, index: u64, f: i64, err: *mut *mut tw_error) -> bool {
    guarded(err, false, || {
        let caller = unsafe { hc_caller(hc) };
        let (Some(Extern::Table(t)), Some(r)) = (extern_at(caller, table), func_ref(caller, f)) else {
            set_err(err, "bad table or function handle");
            return false;
        };
        match t.set(&mut *caller, index, r) {
            Ok(()) => true,
            Err(e) => {
                set_err(err, &chain_text(&e));
                false
            }
        }
    })
}

/// Grows a table by `n` entries holding a function (-1: null): the old size, or -1.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_table_grow(hc: *mut tw_hostcall, table: i64, n: u64, f: i64) -> i64 {
    guarded(no_err(), -1, || {
        let caller = unsafe { hc_caller(hc) };
        let (Some(Extern::Table(t)), Some(r)) = (extern_at(caller, table), func_ref(caller, f)) else { return -1 };
        match t.grow(&mut *caller, n, r) {
            Ok(old) => old as i64,
            Err(_) => -1,
        }
    })
}

/// The type of a function: parameter and result kinds (255 for non-numeric types). False when
/// the handle is no function or the type has more than the room given.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_func_type(
    hc: *mut tw_hostcall,
    f: i64,
    params: *mut u8,
    params_cap: usize,
    nparams: *mut usize,
    results: *mut u8,
    results_cap: usize,
    nresults: *mut usize,
) -> bool {
    guarded(no_err(), false, || {
        let caller = unsafe { hc_caller(hc) };
        let Some(Extern::Func(func)) = extern_at(caller, f) else { return false };
        let ty = func.ty(&*caller);
        if ty.params().len() > params_cap || ty.results().len() > results_cap {
            return false;
        }
        for (i, p) in ty.params().enumerate() {
            unsafe { *params.add(i) = kind_of(&p) };
        }
        for (i, r) in ty.results().enumerate() {
            unsafe { *results.add(i) = kind_of(&r) };
        }
        unsafe {
            *nparams = ty.params().len();
            *nresults = ty.results().len();
        }
        true
    })
}

/// Asks for a nested call of the function behind an item handle (see `tw_hostcall_request_call`).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_request_extern_call(hc: *mut tw_hostcall, f: i64, args: *const tw_val, nargs: usize) -> i32 {
    guarded(no_err(), TW_HOST_TRAP, || {
        let caller = unsafe { hc_caller(hc) };
        let frame = unsafe { hc_frame(hc) };
        let Some(Extern::Func(func)) = extern_at(caller, f) else {
            frame.trap = Some(Error::msg("bad function handle"));
            return TW_HOST_TRAP;
        };
        let a: Vec<Val> = (0..nargs).map(|i| to_val(unsafe { &*args.add(i) })).collect();
        frame.request = Some((func, a));
        frame.request_results = None;
        frame.instantiate = None;
        frame.nested_done = false;
        TW_HOST_CALL
    })
}

/// Like `tw_hostcall_request_extern_call`, for a function whose result kinds the caller has
/// checked (`tw_hostcall_ffi_target`): the call reads no type and reuses the store's buffers.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_request_extern_call_typed(
    hc: *mut tw_hostcall,
    f: i64,
    args: *const tw_val,
    nargs: usize,
    results: *const u8,
    nresults: usize,
) -> i32 {
    guarded(no_err(), TW_HOST_TRAP, || {
        let caller = unsafe { hc_caller(hc) };
        let frame = unsafe { hc_frame(hc) };
        let Some(Extern::Func(func)) = extern_at(caller, f) else {
            frame.trap = Some(Error::msg("bad function handle"));
            return TW_HOST_TRAP;
        };
        let data = caller.data_mut();
        let mut a = data.take_vals();
        a.extend((0..nargs).map(|i| to_val(unsafe { &*args.add(i) })));
        let mut r = data.take_vals();
        r.extend((0..nresults).map(|i| zero_of(&valtype(unsafe { *results.add(i) }))));
        frame.request = Some((func, a));
        frame.request_results = Some(r);
        frame.instantiate = None;
        frame.nested_done = false;
        TW_HOST_CALL
    })
}

/// The function at `index` of the main instance's function table when its parameter and result
/// kinds are exactly the ones given, as an item handle; -1 when the main instance has no such
/// table of function references (or one of more than 2^32 entries), the entry is null or outside
/// the table, or the types differ. Keeps the table and the types it read for the store's life.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_ffi_target(
    hc: *mut tw_hostcall,
    index: u64,
    params: *const u8,
    nparams: usize,
    results: *const u8,
    nresults: usize,
) -> i64 {
    guarded(no_err(), -1, || {
        let caller = unsafe { hc_caller(hc) };
        let table = match caller.data().ffi_table {
            Some(t) => t,
            None => {
                let Some(inst) = caller.data().main_instance else { return -1 };
                let Some(Extern::Table(t)) = inst.get_export(&mut *caller, "__indirect_function_table") else { return -1 };
                if !t.ty(&*caller).element().heap_type().is_func() {
                    return -1;
                }
                caller.data_mut().ffi_table = Some(t);
                t
            }
        };
        if table.size(&*caller) > u64::from(u32::MAX) {
            return -1;
        }
        let func = match table.get(&mut *caller, index) {
            Some(wasmtime::Ref::Func(Some(f))) => f,
            _ => return -1,
        };
        let key = func.to_raw(&mut *caller) as usize;
        let slot = (key >> 5) % FFI_TYPE_SLOTS;
        if caller.data().ffi_types.is_empty() {
            caller.data_mut().ffi_types = vec![FfiTypeEntry::EMPTY; FFI_TYPE_SLOTS];
        }
        let entry = match caller.data().ffi_types[slot] {
            e if e.key == key && key != 0 => e,
            _ => {
                let e = FfiTypeEntry::of(key, &func.ty(&*caller));
                caller.data_mut().ffi_types[slot] = e;
                e
            }
        };
        let p = if nparams == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(params, nparams) } };
        let r = if nresults == 0 { &[][..] } else { unsafe { std::slice::from_raw_parts(results, nresults) } };
        if !entry.is(p, r) {
            return -1;
        }
        push_extern(caller, Extern::Func(func))
    })
}

/// Asks for the instantiation of `module` in the calling store on a nested fiber. `imports` holds
/// one item handle per import of the module, in module order; -1 takes the import from the
/// store's host-function table. The callback then answers TW_HOST_CALL; once it ran,
/// `tw_hostcall_nested_result` reports it and `tw_hostcall_nested_instance` gives the new
/// instance's handle.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_request_instantiate(hc: *mut tw_hostcall, m: *const tw_module, imports: *const i64, nimports: usize) -> i32 {
    guarded(no_err(), TW_HOST_TRAP, || {
        let caller = unsafe { hc_caller(hc) };
        let frame = unsafe { hc_frame(hc) };
        let module = unsafe { (*m).module.clone() };
        let linker = caller.data().linker.clone();
        let mut items = Vec::with_capacity(nimports);
        for (i, imp) in module.imports().enumerate() {
            let h = if i < nimports { unsafe { *imports.add(i) } } else { -1 };
            let item = if h >= 0 {
                extern_at(caller, h)
            } else {
                linker.as_ref().and_then(|l| l.get(&mut *caller, imp.module(), imp.name()).ok())
            };
            match item {
                Some(e) => items.push(e),
                None => {
                    frame.trap = Some(format_err!("unknown import: `{}::{}` has not been defined", imp.module(), imp.name()));
                    return TW_HOST_TRAP;
                }
            }
        }
        frame.instantiate = Some((module, items));
        frame.request = None;
        frame.request_results = None;
        frame.nested_done = false;
        TW_HOST_CALL
    })
}

/// The side instance made by the last nested instantiation, or -1.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_nested_instance(hc: *mut tw_hostcall) -> i64 {
    guarded(no_err(), -1, || unsafe { hc_frame(hc).nested_instance.take().map(|i| i as i64).unwrap_or(-1) })
}

/// A new host function of the calling store with the given type; its calls run `cb` like a
/// table-defined asynchronous host function. `env_drop` frees `env` when the store lets the
/// function go.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_func_new(
    hc: *mut tw_hostcall,
    params: *const u8,
    nparams: usize,
    results: *const u8,
    nresults: usize,
    cb: tw_host_fn,
    env: *mut c_void,
    state_drop: Option<unsafe extern "C" fn(env: *mut c_void, state: *mut c_void)>,
    env_drop: Option<unsafe extern "C" fn(env: *mut c_void)>,
) -> i64 {
    guarded(no_err(), -1, || {
        let caller = unsafe { hc_caller(hc) };
        let p: Vec<ValType> = unsafe { bytes(params, nparams) }.iter().map(|k| valtype(*k)).collect();
        let r: Vec<ValType> = unsafe { bytes(results, nresults) }.iter().map(|k| valtype(*k)).collect();
        let ty = FuncType::new(caller.engine(), p, r);
        let def = Arc::new(HostFnDef { cb, env: SendPtr(env), state_drop, env_drop });
        let f = Func::new_async(&mut *caller, ty, move |caller, params, results| run_async_host(def.clone(), caller, params, results));
        push_extern(caller, Extern::Func(f))
    })
}

/// The number of side instances of the calling store.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_side_instance_count(hc: *mut tw_hostcall) -> usize {
    guarded(no_err(), 0, || unsafe { hc_caller(hc).data().side_instances.len() })
}

/// One export of a compiled module: name (borrowed from the module), kind, and for a function
/// whether it takes and gives nothing.
#[repr(C)]
pub struct tw_export_info {
    pub name: *const u8,
    pub name_len: usize,
    pub kind: u32,
    pub nullary_void: bool,
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_export_count(m: *const tw_module) -> usize {
    guarded(no_err(), 0, || unsafe { (*m).module.exports().len() })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_module_export_get(m: *const tw_module, i: usize, out: *mut tw_export_info) -> bool {
    guarded(no_err(), false, || {
        let module = unsafe { &(*m).module };
        let Some(exp) = module.exports().nth(i) else { return false };
        let (kind, nullary_void) = match exp.ty() {
            ExternType::Func(f) => (TW_EXTERN_FUNC, f.params().len() == 0 && f.results().len() == 0),
            ExternType::Table(_) => (TW_EXTERN_TABLE, false),
            ExternType::Memory(_) => (TW_EXTERN_MEMORY, false),
            ExternType::Global(_) => (TW_EXTERN_GLOBAL, false),
            ExternType::Tag(_) => (TW_EXTERN_TAG, false),
        };
        let name = exp.name();
        unsafe { *out = tw_export_info { name: name.as_ptr(), name_len: name.len(), kind, nullary_void } };
        true
    })
}

/// The error a failed nested call left for the host call: its text with causes (freed by the
/// caller) and, when it carries a guest exit, 1 with the status. The error stays in place.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_trap_info(hc: *mut tw_hostcall, text: *mut *mut tw_error, exit_status: *mut i32) -> i32 {
    guarded(no_err(), 0, || {
        let frame = unsafe { hc_frame(hc) };
        let Some(e) = frame.trap.as_ref() else {
            set_err(text, "");
            return 0;
        };
        set_err(text, &chain_text(e));
        if let Some(GuestExit(s)) = e.chain().find_map(|c| c.downcast_ref::<GuestExit>()) {
            unsafe { *exit_status = *s };
            return 1;
        }
        0
    })
}

/// Forgets the error a failed nested call left (the host call goes on without trapping).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_clear_trap(hc: *mut tw_hostcall) {
    guarded(no_err(), (), || unsafe { hc_frame(hc).trap = None })
}

/// The first entry of a function table, below `limit`, that holds this very function, or -1.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_hostcall_table_find(hc: *mut tw_hostcall, table: i64, f: i64, limit: u64) -> i64 {
    guarded(no_err(), -1, || {
        let caller = unsafe { hc_caller(hc) };
        let (Some(Extern::Table(t)), Some(Extern::Func(func))) = (extern_at(caller, table), extern_at(caller, f)) else { return -1 };
        let want = func.to_raw(&mut *caller);
        let n = t.size(&*caller).min(limit);
        for i in 0..n {
            if let Some(wasmtime::Ref::Func(Some(g))) = t.get(&mut *caller, i) {
                if g.to_raw(&mut *caller) == want {
                    return i as i64;
                }
            }
        }
        -1
    })
}

// ---------------------------------------------------------------------------------------------
// Tasks: one store and the future that instantiates a module and runs its entry
// ---------------------------------------------------------------------------------------------

#[repr(C)]
pub struct tw_task_config {
    pub user: *mut c_void,
    pub callbacks: *const tw_store_callbacks, // must outlive the task
    pub fuel: u64,
    pub yield_interval: u64, // 0: none
    pub entry: *const c_char, // NULL: instantiate only
    pub instances: usize,
    pub tables: usize,
    pub memories: usize,
    /// The process's shared memory, defined as `env`.`memory` (NULL: none).
    pub shared_memory: *const tw_shared_memory,
    /// TW_ENTRY_PLAIN: instantiate and call `entry`; TW_ENTRY_THREAD_MAIN / TW_ENTRY_THREAD_WORKER:
    /// the start of a guest thread (start-up slot, then `_start` or `wasi_thread_start`).
    pub entry_kind: u32,
    pub thread_id: u32,
    pub start_arg: i32,
    /// Threaded dynamic loading: rebuild the executable's function-table layout after the
    /// instantiation, checking the TLS exports and leaving out the excluded exports.
    pub threaded_dynamic: bool,
    pub tls_exports: *const *const c_char,
    pub ntls_exports: usize,
    pub excluded_exports: *const *const c_char,
    pub nexcluded_exports: usize,
    /// Threaded dynamic loading with needed libraries: every GOT import (`GOT.mem`, `GOT.func`)
    /// gets a new mutable i32 global holding 0, the store's first item handles in import order,
    /// and `startup` runs as a host function of the store after the function table's rebuild,
    /// inside the start-up slot.
    pub executable_got: bool,
    pub startup: Option<tw_host_fn>,
    pub startup_env: *mut c_void,
    pub startup_state_drop: Option<unsafe extern "C" fn(env: *mut c_void, state: *mut c_void)>,
}

unsafe fn c_strings(p: *const *const c_char, n: usize) -> Vec<String> {
    if p.is_null() {
        return Vec::new();
    }
    (0..n).filter_map(|i| unsafe { cstr(*p.add(i)) }.map(|s| s.to_string())).collect()
}

struct ThreadedLayout {
    tls_exports: Vec<String>,
    excluded: Vec<String>,
}

pub const TW_ENTRY_PLAIN: u32 = 0;
pub const TW_ENTRY_THREAD_MAIN: u32 = 1;
pub const TW_ENTRY_THREAD_WORKER: u32 = 2;

/// The linear memory shared by the threads of one process.
pub struct tw_shared_memory {
    memory: SharedMemory,
}

/// A new shared memory of `minimum` to `maximum` 64 KiB pages.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_shared_memory_new(
    e: *const tw_engine,
    minimum: u64,
    maximum: u64,
    err: *mut *mut tw_error,
) -> *mut tw_shared_memory {
    guarded(err, ptr::null_mut(), || {
        let r = (|| -> Result<SharedMemory> {
            let min = u32::try_from(minimum).map_err(|_| format_err!("shared memory minimum is too large"))?;
            let max = u32::try_from(maximum).map_err(|_| format_err!("shared memory maximum is too large"))?;
            SharedMemory::new(unsafe { &(*e).engine }, MemoryType::shared(min, max))
        })();
        match r {
            Ok(memory) => Box::into_raw(Box::new(tw_shared_memory { memory })),
            Err(e) => {
                set_err(err, &chain_text(&e));
                ptr::null_mut()
            }
        }
    })
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_shared_memory_free(m: *mut tw_shared_memory) {
    guarded(no_err(), (), || {
        if !m.is_null() {
            drop(unsafe { Box::from_raw(m) });
        }
    })
}

/// The memory's bytes now (valid until it grows) and their count.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_shared_memory_data(m: *const tw_shared_memory, len: *mut usize) -> *mut u8 {
    guarded(no_err(), ptr::null_mut(), || {
        let d = unsafe { (*m).memory.data() };
        unsafe { *len = d.len() };
        d.as_ptr() as *mut u8
    })
}

fn thread_startup(store: &mut Store<HostData>, phase: u32, value: u64) -> i32 {
    let d = store.data();
    match d.cb.thread_startup {
        None => TW_STARTUP_PROCEED,
        Some(f) => unsafe { f(d.user.0, phase, value) },
    }
}

/// Grows the instance's function table by every exported function (a function exported twice
/// keeps its first index) and hands the layout to the machine, which compares it with the one the
/// process's first thread built.
fn rebuild_main_table(store: &mut Store<HostData>, inst: wasmtime::Instance, module: &Module, layout: &ThreadedLayout) -> Result<()> {
    let Some(Extern::Table(table)) = inst.get_export(&mut *store, "__indirect_function_table") else {
        return Err(format_err!("threaded dynamic main requires exported function table"));
    };
    for name in &layout.tls_exports {
        if thread_startup(store, TW_STARTUP_CHARGE, name.len() as u64 + 64) != TW_STARTUP_PROCEED {
            return Err(take_callback_error());
        }
        let Some(Extern::Global(g)) = inst.get_export(&mut *store, name) else {
            return Err(format_err!("main TLS metadata requires a global export"));
        };
        if !matches!(g.get(&mut *store), Val::I32(_)) {
            return Err(format_err!("main TLS export requires an i32 offset"));
        }
    }
    let mut entries: Vec<(String, u64)> = Vec::new();
    let mut seen: Vec<(usize, u64)> = Vec::new();
    for exp in module.exports() {
        if !matches!(exp.ty(), ExternType::Func(_)) || exp.name() == "__tarnwick_executable_start" || layout.excluded.iter().any(|n| n == exp.name()) {
            continue;
        }
        let f = inst.get_func(&mut *store, exp.name()).ok_or_else(|| format_err!("main function export"))?;
        let key = f.to_raw(&mut *store) as usize;
        let index = match seen.iter().find(|(k, _)| *k == key) {
            Some((_, i)) => *i,
            None => {
                let i = table.grow(&mut *store, 1, wasmtime::Ref::Func(Some(f)))?;
                seen.push((key, i));
                i
            }
        };
        entries.push((exp.name().to_string(), index));
    }
    let raw: Vec<tw_layout_entry> = entries.iter().map(|(n, i)| tw_layout_entry { name: n.as_ptr(), name_len: n.len(), index: *i }).collect();
    let size = table.size(&*store);
    let d = store.data();
    if let Some(f) = d.cb.thread_layout {
        if unsafe { f(d.user.0, raw.as_ptr(), raw.len(), size) } != TW_STARTUP_PROCEED {
            return Err(take_callback_error());
        }
    }
    Ok(())
}

/// The GOT imports of a dynamically linked executable: a new mutable i32 global holding 0 for each,
/// defined in the store's linker and taken as the store's first item handles, in import order.
fn define_executable_got(store: &mut Store<HostData>, linker: &mut Linker<HostData>, module: &Module) -> Result<()> {
    for imp in module.imports() {
        if imp.module() != "GOT.mem" && imp.module() != "GOT.func" {
            continue;
        }
        let ExternType::Global(g) = imp.ty() else { continue };
        if g.mutability() != wasmtime::Mutability::Var || !matches!(g.content(), ValType::I32) {
            return Err(format_err!("executable GOT requires mutable i32 globals"));
        }
        let ty = wasmtime::GlobalType::new(ValType::I32, wasmtime::Mutability::Var);
        let global = wasmtime::Global::new(&mut *store, ty, Val::I32(0))?;
        linker.define(&*store, imp.module(), imp.name(), global)?;
        store.data_mut().externs.push(Extern::Global(global));
    }
    Ok(())
}

/// The start of a guest thread in its store: the start-up slot around the instantiation (and, for
/// threaded dynamic loading, the rebuilt function table and the start-up host function), then the
/// thread's entry.
async fn run_thread(store: &mut Store<HostData>, linker: &Linker<HostData>, module: &Module, layout: Option<ThreadedLayout>, worker: bool, id: u32, arg: i32, startup: Option<Arc<HostFnDef>>) -> Result<()> {
    loop {
        match thread_startup(store, TW_STARTUP_ACQUIRE, 0) {
            TW_STARTUP_PROCEED => break,
            TW_STARTUP_RETRY => YieldOnce(false).await,
            _ => return Err(take_callback_error()),
        }
    }
    let started = async {
        let inst = linker.instantiate_async(&mut *store, module).await?;
        if let Some(layout) = &layout {
            rebuild_main_table(store, inst, module, layout)?;
        }
        if let Some(def) = startup {
            store.data_mut().main_instance = Some(inst);
            let ty = FuncType::new(store.engine(), [], []);
            let f = Func::new_async(&mut *store, ty, move |caller, params, results| run_async_host(def.clone(), caller, params, results));
            f.call_async(&mut *store, &[], &mut []).await?;
        }
        Ok::<_, Error>(inst)
    }
    .await;
    if thread_startup(store, TW_STARTUP_RELEASE, started.is_err() as u64) != TW_STARTUP_PROCEED {
        return Err(take_callback_error());
    }
    let inst = started?;
    store.data_mut().main_instance = Some(inst);
    if worker {
        let f = inst.get_typed_func::<(i32, i32), ()>(&mut *store, "wasi_thread_start")?;
        return f.call_async(&mut *store, (id as i32, arg)).await;
    }
    if let Some(e) = inst.get_export(&mut *store, "__wasm_apply_global_tls_relocs") {
        let Extern::Func(f) = e else { return Err(format_err!("invalid global TLS relocation export")) };
        f.typed::<(), ()>(&*store)?.call_async(&mut *store, ()).await?;
    }
    let f = inst.get_typed_func::<(), ()>(&mut *store, "_start")?;
    f.call_async(&mut *store, ()).await
}

struct TaskDone {
    result: Result<()>,
    fuel: u64,
}

pub struct tw_task {
    fut: Option<Pin<Box<dyn Future<Output = TaskDone> + Send>>>,
    done: Option<TaskDone>,
    text: CString,
}

/// A new task over its own store. The store gets `fuel` and yields every `yield_interval`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_task_new(
    e: *const tw_engine,
    m: *const tw_module,
    l: *const tw_linker,
    c: *const tw_task_config,
    err: *mut *mut tw_error,
) -> *mut tw_task {
    guarded(err, ptr::null_mut(), || {
        let c = unsafe { &*c };
        let engine = unsafe { &(*e).engine };
        let cb: &'static tw_store_callbacks = if c.callbacks.is_null() { &NO_CALLBACKS } else { unsafe { &*c.callbacks } };
        let mut store = Store::new(engine, HostData::new(SendPtr(c.user), cb, c.instances, c.tables, c.memories));
        store.limiter(|d| &mut d.limiter);
        let setup = (|| -> Result<()> {
            store.set_fuel(c.fuel)?;
            if c.yield_interval != 0 {
                store.fuel_async_yield_interval(Some(c.yield_interval))?;
            }
            Ok(())
        })();
        if setup.is_err() {
            set_err(err, "fuel configured");
            return ptr::null_mut();
        }
        let module = unsafe { (*m).module.clone() };
        let mut linker = unsafe { (*l).linker.clone() };
        let entry = unsafe { cstr(c.entry) }.map(|s| s.to_string());
        let (entry_kind, thread_id, start_arg) = (c.entry_kind, c.thread_id, c.start_arg);
        let layout = c.threaded_dynamic.then(|| ThreadedLayout {
            tls_exports: unsafe { c_strings(c.tls_exports, c.ntls_exports) },
            excluded: unsafe { c_strings(c.excluded_exports, c.nexcluded_exports) },
        });
        if !c.shared_memory.is_null() {
            let shared = unsafe { (*c.shared_memory).memory.clone() };
            linker.allow_shadowing(true);
            if let Err(e) = linker.define(&store, "env", "memory", shared.clone()) {
                set_err(err, &chain_text(&e));
                return ptr::null_mut();
            }
            store.data_mut().shared_memory = Some(shared);
        }
        let startup = c.startup.map(|cb| Arc::new(HostFnDef { cb, env: SendPtr(c.startup_env), state_drop: c.startup_state_drop, env_drop: None }));
        let executable_got = c.executable_got;
        if entry_kind != TW_ENTRY_PLAIN && !executable_got {
            // Imports the table still lacks trap when called.
            if let Err(e) = linker.define_unknown_imports_as_traps(&module) {
                set_err(err, &chain_text(&e));
                return ptr::null_mut();
            }
        }
        let fut = async move {
            let mut store = store;
            let result: Result<()> = async {
                let mut linker = linker;
                if executable_got {
                    define_executable_got(&mut store, &mut linker, &module)?;
                    linker.define_unknown_imports_as_traps(&module)?;
                }
                store.data_mut().linker = Some(linker.clone());
                if entry_kind != TW_ENTRY_PLAIN {
                    return run_thread(&mut store, &linker, &module, layout, entry_kind == TW_ENTRY_THREAD_WORKER, thread_id, start_arg, startup).await;
                }
                let inst = linker.instantiate_async(&mut store, &module).await?;
                store.data_mut().main_memory = inst.get_memory(&mut store, "memory");
                store.data_mut().main_instance = Some(inst);
                if let Some(entry) = entry {
                    let f = inst.get_typed_func::<(), ()>(&mut store, &entry)?;
                    f.call_async(&mut store, ()).await?;
                }
                Ok(())
            }
            .await;
            let fuel = store.get_fuel().unwrap_or(0);
            TaskDone { result, fuel }
        };
        Box::into_raw(Box::new(tw_task { fut: Some(Box::pin(fut)), done: None, text: CString::default() }))
    })
}

pub const TW_TASK_PENDING: i32 = 0;
pub const TW_TASK_DONE: i32 = 1;
pub const TW_TASK_FAILED: i32 = -1;

/// Polls the task once: TW_TASK_PENDING, TW_TASK_DONE (see `tw_task_outcome`), or TW_TASK_FAILED
/// when the poll itself panicked (the task is then dropped).
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_task_poll(t: *mut tw_task) -> i32 {
    let t = unsafe { &mut *t };
    let r = catch_unwind(AssertUnwindSafe(|| {
        let Some(fut) = t.fut.as_mut() else { return TW_TASK_DONE };
        let mut cx = Context::from_waker(Waker::noop());
        match fut.as_mut().poll(&mut cx) {
            Poll::Pending => TW_TASK_PENDING,
            Poll::Ready(d) => {
                t.fut = None;
                t.done = Some(d);
                TW_TASK_DONE
            }
        }
    }));
    match r {
        Ok(v) => v,
        Err(_) => {
            let _ = catch_unwind(AssertUnwindSafe(|| t.fut = None));
            t.done = Some(TaskDone { result: Err(Error::msg(PANIC_TEXT)), fuel: 0 });
            TW_TASK_FAILED
        }
    }
}

pub const TW_OUTCOME_RETURNED: i32 = 0;
pub const TW_OUTCOME_EXIT: i32 = 1;
pub const TW_OUTCOME_ERROR: i32 = 2;

#[repr(C)]
pub struct tw_outcome {
    pub kind: i32,
    pub status: i32,           // TW_OUTCOME_EXIT
    pub out_of_fuel: bool,     // the error is the runtime's out-of-fuel trap
    pub fuel_remaining: u64,
    pub text: *const c_char,   // TW_OUTCOME_ERROR: the error and its causes; valid while the task lives
}

#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_task_outcome(t: *mut tw_task, out: *mut tw_outcome) -> bool {
    guarded(no_err(), false, || {
        let t = unsafe { &mut *t };
        let Some(d) = t.done.as_ref() else { return false };
        let mut o = tw_outcome { kind: TW_OUTCOME_RETURNED, status: 0, out_of_fuel: false, fuel_remaining: d.fuel, text: ptr::null() };
        if let Err(e) = &d.result {
            if let Some(GuestExit(s)) = e.chain().find_map(|c| c.downcast_ref::<GuestExit>()) {
                o.kind = TW_OUTCOME_EXIT;
                o.status = *s;
            } else {
                o.kind = TW_OUTCOME_ERROR;
                o.out_of_fuel = matches!(e.downcast_ref::<Trap>(), Some(Trap::OutOfFuel));
                t.text = owned_cstring(&chain_text(e));
                o.text = t.text.as_ptr();
            }
        }
        unsafe { *out = o };
        true
    })
}

/// Drops the task. A pending one is cancelled: its fibers unwind and the C++ state of its
/// pending host calls goes to their `state_drop`.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn tw_task_free(t: *mut tw_task) {
    guarded(no_err(), (), || {
        if !t.is_null() {
            drop(unsafe { Box::from_raw(t) });
        }
    })
}
