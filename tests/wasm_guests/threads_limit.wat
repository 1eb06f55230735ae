;; The main thread spawns until refused, printing one letter per answer ('a' for id 1, ..., '!' for
;; the refusal). Worker 1 then returns when told to, and the next spawn gets a new id ('p').
(module
  (import "env" "memory" (memory 1 1 shared))
  (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
  (import "tarnwick_threads_v1" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (import "tarnwick_threads_v1" "notify" (func $notify (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "sched_yield" (func $yield (result i32)))
  ;; Word 8: worker 1 may return; word 12: worker 1 is returning; bytes 64..: the output.
  (func $letter (param $r i32) (result i32)
    (if (result i32) (i32.lt_s (local.get $r) (i32.const 0))
      (then (i32.const 33))
      (else (i32.add (i32.const 96) (local.get $r)))))
  (func (export "wasi_thread_start") (param $tid i32) (param $arg i32)
    (if (i32.eq (local.get $arg) (i32.const 1))
      (then
        (block $told
          (loop $again
            (br_if $told (i32.atomic.load (i32.const 8)))
            (drop (call $wait32 (i32.const 8) (i32.const 0) (i64.const -1)))
            (br $again)))
        (i32.atomic.store (i32.const 12) (i32.const 1))
        (return)))
    ;; Every other worker sleeps for good.
    (loop $forever
      (drop (call $wait32 (i32.const 4) (i32.const 0) (i64.const -1)))
      (br $forever)))
  (func (export "_start")
    (local $n i32) (local $r i32)
    (loop $spawn_all
      (local.set $r (call $spawn (i32.add (local.get $n) (i32.const 1))))
      (i32.store8 offset=64 (local.get $n) (call $letter (local.get $r)))
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (br_if $spawn_all (i32.ge_s (local.get $r) (i32.const 0))))
    (i32.atomic.store (i32.const 8) (i32.const 1))
    (drop (call $notify (i32.const 8) (i32.const 1)))
    (block $gone
      (loop $again
        (drop (call $yield))
        (br_if $gone (i32.atomic.load (i32.const 12)))
        (br $again)))
    (local.set $r (call $spawn (i32.const 99)))
    (i32.store8 offset=64 (local.get $n) (call $letter (local.get $r)))
    (i32.store8 offset=65 (local.get $n) (i32.const 10))
    (i32.store (i32.const 16) (i32.const 64))
    (i32.store (i32.const 20) (i32.add (local.get $n) (i32.const 2)))
    (drop (call $fd_write (i32.const 1) (i32.const 16) (i32.const 1) (i32.const 24)))))
