;; A worker ends the process while the main thread sleeps: with argument 1 it traps, with 2 it
;; exits with status 7, with 3 it returns (and the main thread, woken, exits with 3).
(module
  (import "env" "memory" (memory 1 1 shared))
  (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
  (import "tarnwick_threads_v1" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (import "tarnwick_threads_v1" "notify" (func $notify (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes (param i32 i32) (result i32)))
  (func (export "wasi_thread_start") (param $tid i32) (param $arg i32)
    (if (i32.eq (local.get $arg) (i32.const 1)) (then unreachable))
    (if (i32.eq (local.get $arg) (i32.const 2)) (then (call $exit (i32.const 7))))
    (i32.atomic.store (i32.const 0) (i32.const 1))
    (drop (call $notify (i32.const 0) (i32.const 1))))
  (func (export "_start")
    ;; The mode is the argument count: "threads_end.wasm x" traps, "... x y" exits, more returns.
    (drop (call $args_sizes (i32.const 16) (i32.const 20)))
    (drop (call $spawn (i32.sub (i32.load (i32.const 16)) (i32.const 1))))
    (loop $sleep
      (drop (call $wait32 (i32.const 0) (i32.const 0) (i64.const -1)))
      (br_if $sleep (i32.eqz (i32.atomic.load (i32.const 0)))))
    (call $exit (i32.const 3))))
