;; Two threads that never call the host: each logs its number whenever it finds that the other one
;; ran since its own last turn, until eight turns are logged; the main thread then prints the log.
(module
  (import "env" "memory" (memory 1 1 shared))
  (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
  (import "tarnwick_threads_v1" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  ;; Word 0: the last thread seen, word 4: entries logged, bytes 64..: the log.
  (func $spin (param $me i32)
    (local $n i32)
    (block $full
      (loop $again
        (local.set $n (i32.atomic.load (i32.const 4)))
        (br_if $full (i32.ge_u (local.get $n) (i32.const 8)))
        (if (i32.ne (i32.atomic.load (i32.const 0)) (local.get $me))
          (then
            (i32.store8 offset=64 (local.get $n) (i32.add (i32.const 48) (local.get $me)))
            (i32.atomic.store (i32.const 4) (i32.add (local.get $n) (i32.const 1)))
            (i32.atomic.store (i32.const 0) (local.get $me))))
        (br $again))))
  (func (export "wasi_thread_start") (param $tid i32) (param $arg i32)
    (call $spin (i32.const 1)))
  (func (export "_start")
    (i32.atomic.store (i32.const 0) (i32.const 99))
    (drop (call $spawn (i32.const 0)))
    (call $spin (i32.const 0))
    (i32.store8 (i32.const 72) (i32.const 10))
    (i32.store (i32.const 16) (i32.const 64))
    (i32.store (i32.const 20) (i32.const 9))
    (drop (call $fd_write (i32.const 1) (i32.const 16) (i32.const 1) (i32.const 24)))))
