;; A worker blocks reading standard input while the main thread waits for it in one-second
;; timed waits; the worker echoes what it read and wakes the main thread, which then prints how
;; many of its waits timed out, as a digit.
(module
  (import "env" "memory" (memory 1 1 shared))
  (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
  (import "tarnwick_threads_v1" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (import "tarnwick_threads_v1" "notify" (func $notify (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  ;; Word 0: the worker is done. Worker: iovec at 64, count at 72, bytes at 256. Main: 128.., 512.
  (func (export "wasi_thread_start") (param $tid i32) (param $arg i32)
    (i32.store (i32.const 64) (i32.const 256))
    (i32.store (i32.const 68) (i32.const 64))
    (drop (call $fd_read (i32.const 0) (i32.const 64) (i32.const 1) (i32.const 72)))
    (i32.store (i32.const 68) (i32.load (i32.const 72)))
    (drop (call $fd_write (i32.const 1) (i32.const 64) (i32.const 1) (i32.const 72)))
    (i32.atomic.store (i32.const 0) (i32.const 1))
    (drop (call $notify (i32.const 0) (i32.const 1))))
  (func (export "_start")
    (local $timeouts i32)
    (drop (call $spawn (i32.const 0)))
    (block $done
      (loop $again
        (br_if $done (i32.atomic.load (i32.const 0)))
        (if (i32.eq (call $wait32 (i32.const 0) (i32.const 0) (i64.const 1000000000)) (i32.const 2))
          (then (local.set $timeouts (i32.add (local.get $timeouts) (i32.const 1)))))
        (br $again)))
    (i32.store8 (i32.const 512) (i32.add (i32.const 48) (local.get $timeouts)))
    (i32.store8 (i32.const 513) (i32.const 10))
    (i32.store (i32.const 128) (i32.const 512))
    (i32.store (i32.const 132) (i32.const 2))
    (drop (call $fd_write (i32.const 1) (i32.const 128) (i32.const 1) (i32.const 136)))))
