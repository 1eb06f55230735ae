;; Library B of threads_needed (the test appends its marker and dylink.0): a data word of 40 and a
;; function that gives 2. Its own exe_offset never serves A: the executable's comes first.
(module
  (import "env" "memory" (memory 2 2 shared))
  (import "env" "__memory_base" (global $mb i32))
  (global $data i32 (i32.const 0))
  (global (export "__tls_size") i32 (i32.const 0))
  (global (export "__tls_align") i32 (i32.const 1))
  (data $init "\28\00\00\00")
  (func (export "__wasm_init_memory")
    (memory.init $init (global.get $mb) (i32.const 0) (i32.const 4)))
  (func (export "b_value") (result i32) (i32.const 2))
  (func (export "exe_offset") (result i32) (i32.const 7))
  (export "b_data" (global $data)))
