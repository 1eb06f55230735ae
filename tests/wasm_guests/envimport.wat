;; Imports a function from "env", which only dynamic threaded programs may.
(module
  (import "env" "foo" (func $foo))
  (memory (export "memory") 1)
  (func (export "_start") (call $foo)))
