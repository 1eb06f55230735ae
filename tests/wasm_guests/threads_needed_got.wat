;; A threaded program that needs a library and declares a GOT import immutable (the test appends its
;; marker and dylink.0).
(module
  (import "env" "memory" (memory 2 2 shared))
  (import "tarnwick_threads_v2" "thread_ready" (func (param i32 i32)))
  (import "GOT.mem" "counter" (global i32))
  (table (export "__indirect_function_table") 1 funcref)
  (global (export "__stack_pointer") (mut i32) (i32.const 4096))
  (func (export "malloc") (param i32) (result i32) (i32.const 32768))
  (func (export "__wasm_call_runtime_ctors"))
  (func (export "_start")))
