;; A program of the second dynamic-loading ABI (the test appends its marker section). Each
;; argument is handled in order: "/path" opens a library (flags 2), "!/path" opens it with flags
;; that are refused, and any other word looks the symbol up in the library opened last (or in the
;; whole program) and calls it as a function (i32) -> (i32) with 35, adding the result to the exit
;; status. A failure prints "dlopen: " or "dlsym: " and the loader's error text. "?" opens the
;; null path with refused flags, "*" opens the whole program, "%name" looks a symbol up without
;; reporting a failure, and "#" prints what the error function writes into a 10-byte buffer.
(module
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (import "tarnwick_dylink_v2" "open" (func $open (param i32 i32 i32) (result i32)))
  (import "tarnwick_dylink_v2" "symbol" (func $symbol (param i32 i32 i32) (result i32)))
  (import "tarnwick_dylink_v2" "error" (func $error (param i32 i32) (result i32)))
  (type $unary (func (param i32) (result i32)))
  (memory (export "memory") 4)
  (table (export "__indirect_function_table") 1 funcref)
  (global $sp (export "__stack_pointer") (mut i32) (i32.const 60000))
  (global $heap (mut i32) (i32.const 131072))
  (data (i32.const 100) "dlopen: ")
  (data (i32.const 110) "dlsym: ")
  (data (i32.const 120) "\n")
  ;; scratch: 200 iovec, 208 written count, 300 argv sizes, 1024 argv pointers, 4096 argv bytes,
  ;; 8192 the error buffer.
  (func (export "malloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $heap))
    (global.set $heap (i32.and (i32.add (i32.add (global.get $heap) (local.get $n)) (i32.const 15)) (i32.const -16)))
    (local.get $p))
  (func $print (param $p i32) (param $n i32)
    (i32.store (i32.const 200) (local.get $p))
    (i32.store (i32.const 204) (local.get $n))
    (drop (call $fd_write (i32.const 1) (i32.const 200) (i32.const 1) (i32.const 208))))
  (func $strlen (param $p i32) (result i32)
    (local $n i32)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (i32.load8_u (i32.add (local.get $p) (local.get $n)))))
        (local.set $n (i32.add (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $n))
  (func $report (param $prefix i32) (param $len i32)
    (call $print (local.get $prefix) (local.get $len))
    (call $print (i32.const 8192) (call $error (i32.const 8192) (i32.const 4096)))
    (call $print (i32.const 120) (i32.const 1)))
  (func (export "_start")
    (local $argc i32) (local $i i32) (local $arg i32) (local $len i32) (local $handle i32) (local $sym i32)
    (local $status i32) (local $c i32)
    (drop (call $args_sizes_get (i32.const 300) (i32.const 304)))
    (drop (call $args_get (i32.const 1024) (i32.const 4096)))
    (local.set $argc (i32.load (i32.const 300)))
    (local.set $i (i32.const 1))
    (block $end
      (loop $each
        (br_if $end (i32.ge_u (local.get $i) (local.get $argc)))
        (local.set $arg (i32.load (i32.add (i32.const 1024) (i32.shl (local.get $i) (i32.const 2)))))
        (local.set $len (call $strlen (local.get $arg)))
        (local.set $c (i32.load8_u (local.get $arg)))
        (block $step
        (if (i32.eq (local.get $c) (i32.const 63))
          (then
            (if (i32.eqz (call $open (i32.const 0) (i32.const 0) (i32.const 3)))
              (then (call $report (i32.const 100) (i32.const 8))))
            (br $step)))
        (if (i32.eq (local.get $c) (i32.const 42))
          (then (local.set $handle (call $open (i32.const 0) (i32.const 0) (i32.const 2))) (br $step)))
        (if (i32.eq (local.get $c) (i32.const 37))
          (then
            (drop (call $symbol (local.get $handle) (i32.add (local.get $arg) (i32.const 1))
              (i32.sub (local.get $len) (i32.const 1))))
            (br $step)))
        (if (i32.eq (local.get $c) (i32.const 35))
          (then
            (call $print (i32.const 8192) (call $error (i32.const 8192) (i32.const 10)))
            (call $print (i32.const 120) (i32.const 1))
            (br $step)))
        (if (i32.eq (local.get $c) (i32.const 47))
          (then
            (local.set $handle (call $open (local.get $arg) (local.get $len) (i32.const 2)))
            (if (i32.eqz (local.get $handle)) (then (call $report (i32.const 100) (i32.const 8)))))
          (else
            (if (i32.eq (local.get $c) (i32.const 33))
              (then
                (local.set $handle
                  (call $open (i32.add (local.get $arg) (i32.const 1)) (i32.sub (local.get $len) (i32.const 1))
                    (i32.const 0x104)))
                (if (i32.eqz (local.get $handle)) (then (call $report (i32.const 100) (i32.const 8)))))
              (else
                (local.set $sym (call $symbol (local.get $handle) (local.get $arg) (local.get $len)))
                (if (i32.eqz (local.get $sym))
                  (then (call $report (i32.const 110) (i32.const 7)))
                  (else
                    (local.set $status
                      (i32.add (local.get $status)
                        (call_indirect (type $unary) (i32.const 35) (local.get $sym)))))))))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $each)))
    (call $proc_exit (local.get $status))))
