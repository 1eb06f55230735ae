;; A threaded dynamic-loading program (the test appends its marker and dylink.0 sections) whose
;; main thread makes an FFI closure over its dispatcher (table index 1, the first exported
;; function) with context 1; a worker calls it through its own table with 41 and the main thread
;; exits with the answer, 42. With an argument the main thread releases the closure before it
;; spawns the worker, whose call then finds the slot empty.
(module
  (import "env" "memory" (memory 1 1 shared))
  (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
  (import "tarnwick_threads_v2" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (import "tarnwick_threads_v2" "notify" (func $notify (param i32 i32) (result i32)))
  (import "tarnwick_threads_v2" "thread_ready" (func $ready (param i32 i32)))
  (import "tarnwick_ffi_v1" "closure_alloc" (func $closure_alloc (param i32 i32 i32) (result i32)))
  (import "tarnwick_ffi_v1" "closure_release" (func $closure_release (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes (param i32 i32) (result i32)))
  (type $unary (func (param i32) (result i32)))
  (table (export "__indirect_function_table") 1 funcref)
  (global $sp (export "__stack_pointer") (mut i32) (i32.const 4096))
  ;; Word 0: the worker is done; word 4: its answer; word 64: the closure's table index.
  (func (export "dispatch") (param $context i32) (param $arg i32) (result i32)
    (i32.add (local.get $context) (local.get $arg)))
  (func (export "wasi_thread_start") (param $tid i32) (param $arg i32)
    (call $ready (i32.const 1024) (i32.const 8192))
    (i32.store (i32.const 4) (call_indirect (type $unary) (i32.const 41) (i32.load (i32.const 64))))
    (i32.atomic.store (i32.const 0) (i32.const 1))
    (drop (call $notify (i32.const 0) (i32.const 1))))
  (func (export "_start")
    (drop (call $args_sizes (i32.const 16) (i32.const 20)))
    (if (call $closure_alloc (i32.const 1) (i32.const 1) (i32.const 64)) (then (call $exit (i32.const 100))))
    (if (i32.gt_u (i32.load (i32.const 16)) (i32.const 1))
      (then (drop (call $closure_release (i32.load (i32.const 64))))))
    (drop (call $spawn (i32.const 0)))
    (loop $sleep
      (drop (call $wait32 (i32.const 0) (i32.const 0) (i64.const -1)))
      (br_if $sleep (i32.eqz (i32.atomic.load (i32.const 0)))))
    (call $exit (i32.load (i32.const 4)))))
