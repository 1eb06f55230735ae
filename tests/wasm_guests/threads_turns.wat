;; Four worker threads take turns through wait32/notify on one word of the shared memory: each
;; waits for its turn, prints its line and passes the turn on. The main thread prints "done" once
;; the last worker has passed the turn back.
(module
  (import "env" "memory" (memory 1 1 shared))
  (import "wasi" "thread-spawn" (func $spawn (param i32) (result i32)))
  (import "tarnwick_threads_v1" "wait32" (func $wait32 (param i32 i32 i64) (result i32)))
  (import "tarnwick_threads_v1" "notify" (func $notify (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (data $line "worker 0 runs\n")
  (data $done "done\n")
  ;; Word 0: whose turn it is. Lines are built at 256 + 32 * slot, iovecs at 1024 + 16 * slot.
  (func $print (param $slot i32) (param $ptr i32) (param $len i32)
    (local $iov i32)
    (local.set $iov (i32.add (i32.const 1024) (i32.mul (local.get $slot) (i32.const 16))))
    (i32.store (local.get $iov) (local.get $ptr))
    (i32.store offset=4 (local.get $iov) (local.get $len))
    (drop (call $fd_write (i32.const 1) (local.get $iov) (i32.const 1) (i32.add (local.get $iov) (i32.const 8)))))
  (func $wait_turn (param $me i32)
    (local $t i32)
    (block $mine
      (loop $again
        (local.set $t (i32.atomic.load (i32.const 0)))
        (br_if $mine (i32.eq (local.get $t) (local.get $me)))
        (drop (call $wait32 (i32.const 0) (local.get $t) (i64.const -1)))
        (br $again))))
  (func (export "wasi_thread_start") (param $tid i32) (param $arg i32)
    (local $buf i32)
    (call $wait_turn (local.get $arg))
    (local.set $buf (i32.add (i32.const 256) (i32.mul (local.get $arg) (i32.const 32))))
    (memory.init $line (local.get $buf) (i32.const 0) (i32.const 14))
    (i32.store8 offset=7 (local.get $buf) (i32.add (i32.const 48) (local.get $arg)))
    (call $print (i32.add (local.get $arg) (i32.const 1)) (local.get $buf) (i32.const 14))
    (i32.atomic.store (i32.const 0) (i32.add (local.get $arg) (i32.const 1)))
    (drop (call $notify (i32.const 0) (i32.const -1))))
  (func (export "_start")
    (local $i i32)
    (loop $spawn_all
      (drop (call $spawn (local.get $i)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $spawn_all (i32.lt_u (local.get $i) (i32.const 4))))
    (call $wait_turn (i32.const 4))
    (memory.init $done (i32.const 512) (i32.const 0) (i32.const 5))
    (call $print (i32.const 0) (i32.const 512) (i32.const 5))))
