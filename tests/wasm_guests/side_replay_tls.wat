;; A threaded side library opened at run time (the test appends its marker and dylink.0, which marks
;; the import "gone" weak). It reaches its own symbols through the GOT and through an import of its
;; own "answer", counts the runs of its initialization functions in its data, and keeps in each
;; thread's TLS block that block's address. Every exported function answers an i32:
;;   answer 42; via_self 42 through the import; got_func 42 through the GOT.func slot
;;   got_data 1 when the GOT.mem entry of "own_data" is its memory base + 8; gone_slot the GOT.func
;;   entry of the weak import; tls_ok 1 when this thread's TLS block was initialized with itself
;;   memory_inits, data_relocs, global_relocs: how often those ran in the process
(module
  (type $i (func (result i32)))
  (import "env" "memory" (memory 4 4 shared))
  (import "env" "__indirect_function_table" (table 0 funcref))
  (import "env" "__memory_base" (global $mb i32))
  (import "env" "__table_base" (global $tb i32))
  (import "env" "answer" (func $answer_import (result i32)))
  (import "env" "gone" (func $gone (result i32)))
  (import "GOT.mem" "own_data" (global $own_data_got (mut i32)))
  (import "GOT.func" "answer" (global $answer_got (mut i32)))
  (import "GOT.func" "gone" (global $gone_got (mut i32)))
  (global $tls_base (mut i32) (i32.const 0))
  (global (export "own_data") i32 (i32.const 8))
  (global (export "__tls_size") i32 (i32.const 4))
  (global (export "__tls_align") i32 (i32.const 4))
  (func $count (param $offset i32)
    (drop (i32.atomic.rmw.add (i32.add (global.get $mb) (local.get $offset)) (i32.const 1))))
  (func (export "__wasm_init_memory") (call $count (i32.const 0)))
  (func (export "__wasm_apply_data_relocs") (call $count (i32.const 4)))
  (func (export "__wasm_apply_global_relocs") (call $count (i32.const 12)))
  (func (export "__wasm_init_tls") (param $block i32)
    (global.set $tls_base (local.get $block))
    (i32.store (local.get $block) (local.get $block)))
  (func $answer (export "answer") (result i32) (i32.const 42))
  (func (export "via_self") (result i32) (call $answer_import))
  (func (export "got_func") (result i32) (call_indirect (type $i) (global.get $answer_got)))
  (func (export "got_data") (result i32)
    (i32.eq (global.get $own_data_got) (i32.add (global.get $mb) (i32.const 8))))
  (func (export "gone_slot") (result i32) (global.get $gone_got))
  (func (export "call_gone") (result i32) (call $gone))
  (func (export "tls_ok") (result i32)
    (i32.and (i32.ne (global.get $tls_base) (i32.const 0))
             (i32.eq (i32.load (global.get $tls_base)) (global.get $tls_base))))
  (func (export "memory_inits") (result i32) (i32.atomic.load (global.get $mb)))
  (func (export "data_relocs") (result i32) (i32.atomic.load offset=4 (global.get $mb)))
  (func (export "global_relocs") (result i32) (i32.atomic.load offset=12 (global.get $mb))))
