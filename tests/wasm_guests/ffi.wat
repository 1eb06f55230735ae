;; Imports an FFI function without carrying the dynamic-loading ABI marker it then needs.
(module
  (import "tarnwick_ffi_v1" "closure_release" (func $release (param i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start")))
