;; Calls WASI functions at the edges of their arguments and writes one byte per answer (the errno,
;; or a value read back) to descriptor 2, after closing descriptor 1.
(module
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_time_get" (func $time (param i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_res_get" (func $res (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "random_get" (func $random (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $close (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_get" (func $prestat (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_dir_name" (func $prestat_name (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_set_flags" (func $set_flags (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_get" (func $fdstat (param i32 i32) (result i32)))
  (memory (export "memory") 2)
  (global $at (mut i32) (i32.const 4096))
  ;; Appends one byte to the report at 4096.
  (func $r (param i32)
    (i32.store8 (global.get $at) (local.get 0))
    (global.set $at (i32.add (global.get $at) (i32.const 1))))
  ;; A clock subscription at 1024: clock id, timeout, flags.
  (func $clock_sub (param $id i32) (param $timeout i64) (param $flags i32)
    (memory.fill (i32.const 1024) (i32.const 0) (i32.const 48))
    (i64.store (i32.const 1024) (i64.const 77))
    (i32.store (i32.const 1040) (local.get $id))
    (i64.store (i32.const 1048) (local.get $timeout))
    (i32.store16 (i32.const 1064) (local.get $flags)))
  (func (export "_start")
    (call $clock_sub (i32.const 1) (i64.const 10) (i32.const 0))
    (call $r (call $poll (i32.const 1024) (i32.const 2048) (i32.const 0) (i32.const 3000)))   ;; 28
    (call $r (call $poll (i32.const 1024) (i32.const 2048) (i32.const 65) (i32.const 3000)))  ;; 28
    (call $clock_sub (i32.const 2) (i64.const 10) (i32.const 0))
    (call $r (call $poll (i32.const 1024) (i32.const 2048) (i32.const 1) (i32.const 3000)))   ;; 28
    ;; An absolute realtime deadline in the past: one clock event at once.
    (call $clock_sub (i32.const 0) (i64.const 5) (i32.const 1))
    (call $r (call $poll (i32.const 1024) (i32.const 2048) (i32.const 1) (i32.const 3000)))   ;; 0
    (call $r (i32.load (i32.const 3000)))                                                     ;; 1
    (call $r (i32.load8_u (i32.const 2058)))                                                  ;; 0 (clock)
    (call $r (i32.wrap_i64 (i64.load (i32.const 2048))))                                      ;; 77
    (call $r (call $time (i32.const 2) (i64.const 0) (i32.const 3000)))                        ;; 28
    (call $r (call $res (i32.const 1) (i32.const 3000)))                                       ;; 0
    (call $r (i32.load (i32.const 3000)))                                                     ;; 1
    (call $r (call $random (i32.const 3000) (i32.const 0)))                                    ;; 0
    (call $r (call $random (i32.const 3000) (i32.const 1048577)))                              ;; 28
    (call $r (call $set_flags (i32.const 0) (i32.const 2)))                                    ;; 28
    ;; 1025 iovecs.
    (call $r (call $read (i32.const 0) (i32.const 0) (i32.const 1025) (i32.const 3000)))       ;; 28
    ;; Descriptor 4 is the preopen "/": closing it fails, it stays a preopen.
    (call $r (call $close (i32.const 4)))                                                      ;; 8
    (call $r (call $prestat (i32.const 4) (i32.const 3000)))                                   ;; 0
    (call $r (i32.load (i32.const 3004)))                                                     ;; 1
    (call $r (call $prestat_name (i32.const 4) (i32.const 3000) (i32.const 1)))                ;; 0
    (call $r (i32.load8_u (i32.const 3000)))                                                  ;; '/'
    (call $r (call $prestat (i32.const 5) (i32.const 3000)))                                   ;; 8
    (call $r (call $fdstat (i32.const 3) (i32.const 3000)))                                    ;; 0
    (call $r (i32.load8_u (i32.const 3000)))                                                  ;; 3 (directory)
    ;; Closing descriptor 1 twice; writing to it afterwards.
    (call $r (call $close (i32.const 1)))                                                      ;; 0
    (call $r (call $close (i32.const 1)))                                                      ;; 8
    (i32.store (i32.const 0) (i32.const 4096))
    (i32.store (i32.const 4) (i32.const 1))
    (call $r (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 3000)))         ;; 8
    (i32.store (i32.const 4) (i32.sub (global.get $at) (i32.const 4096)))
    (drop (call $write (i32.const 2) (i32.const 0) (i32.const 1) (i32.const 3000)))))
