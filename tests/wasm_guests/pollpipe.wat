;; Waits with poll_oneoff on descriptor 0 becoming readable and a 60-second timeout together, then
;; writes the number of events and the type of the first (1 for fd_read, 0 for the clock).
(module
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start")
    ;; Subscription 0 at 1024: fd_read on descriptor 0.
    (i32.store8 (i32.const 1032) (i32.const 1))
    (i32.store (i32.const 1040) (i32.const 0))
    ;; Subscription 1 at 1072: relative monotonic clock, 60 s.
    (i32.store8 (i32.const 1080) (i32.const 0))
    (i32.store (i32.const 1088) (i32.const 1))
    (i64.store (i32.const 1096) (i64.const 60000000000))
    (drop (call $poll (i32.const 1024) (i32.const 2048) (i32.const 2) (i32.const 3000)))
    (i32.store8 (i32.const 100) (i32.add (i32.load (i32.const 3000)) (i32.const 48)))
    (i32.store8 (i32.const 101) (i32.add (i32.load8_u (i32.const 2058)) (i32.const 48)))
    (i32.store8 (i32.const 102) (i32.const 10))
    (i32.store (i32.const 0) (i32.const 100))
    (i32.store (i32.const 4) (i32.const 3))
    (drop (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))
