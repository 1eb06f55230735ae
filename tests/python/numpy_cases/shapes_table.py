# Shape functions, array creation, products and set routines, each case printed as one line: the
# case, then the result's dtype, shape and elements (or the scalar's repr, or the error's class and
# message). Runs unchanged under the machine's numpy and under numpy on the host.
import numpy as np

np.seterr(all="ignore")

A = "np.arange(6).reshape(2, 3)"
B = "np.arange(24).reshape(2, 3, 4)"
F = "np.array([[1.5, -2.0], [0.25, 7.0]])"
V = "np.array([3, 1, 2])"

CASES = [
    # Views and axes
    "np.squeeze(np.zeros((1, 3, 1)))", "np.squeeze(np.zeros((1, 3)), axis=1)", "np.squeeze(np.array(5), axis=0)",
    "np.squeeze(np.zeros((1, 3, 1)), axis=(0, 2))", "np.squeeze(np.zeros((1, 3)), axis=2)",
    "np.expand_dims(np.zeros(3), (0, 2))", "np.expand_dims(np.zeros(3), (0, 0))", "np.expand_dims(np.zeros(3), -1)",
    "np.expand_dims(np.zeros(3), 3)",
    f"np.moveaxis({B}, 0, -1)", f"np.moveaxis({B}, [0, 1], [1])", f"np.moveaxis({B}, [0, 1], [-1, -2])",
    f"np.moveaxis({B}, 3, 0)", f"np.moveaxis({B}, [0, 0], [1, 2])",
    f"np.swapaxes({B}, 0, 2)", f"np.swapaxes({A}, 0, 5)",
    f"np.flip({A})", f"np.flip({A}, 1)", f"np.flip({B}, (0, 2))", "np.flip(np.array(3))", f"np.fliplr({A})",
    "np.fliplr(np.arange(3))", f"np.flipud({A})", "np.flipud(np.array(1))",
    f"np.trace({A})", f"np.trace({B})", f"np.trace({A}, offset=1)", f"np.trace({A}, offset=-1)",
    f"np.trace({F}, dtype=np.int64)", f"np.trace({B}, axis1=1, axis2=2)",
    # Broadcasting
    "np.broadcast_shapes((2, 3), (3,), 1)", "np.broadcast_shapes((2, 3), (4,))", "np.broadcast_shapes()",
    "np.broadcast_shapes((1, 3), (5, 1), (3,))", "np.broadcast_shapes((2, -1))", "np.broadcast_shapes((5, 0), (1,))",
    f"np.broadcast_arrays({V}, [[1], [2]])", "np.broadcast_arrays([1, 2], [1, 2, 3])",
    # Dimension padding
    "np.atleast_1d(5)", "np.atleast_1d([1, 2], 3)", "np.atleast_1d()", "np.atleast_2d(5)", "np.atleast_2d([1, 2])",
    "np.atleast_3d(5)", "np.atleast_3d([1, 2])", f"np.atleast_3d({A})", f"np.atleast_3d({B})",
    # Joining
    "np.vstack([[1, 2], [3, 4]])", f"np.vstack(({A}, [9, 9, 9]))", "np.vstack([[1, 2], [3]])",
    "np.vstack([[1, 2], [3.5, 4]], dtype=np.int64, casting='unsafe')", "np.vstack([[1, 2], [3.5, 4]], dtype=np.int64)",
    "np.row_stack([[1], [2]])",
    "np.hstack([[1, 2], [3]])", f"np.hstack(({A}, {A}))", "np.hstack([])", "np.hstack([1, 2])",
    "np.column_stack([[1, 2], [3, 4]])", f"np.column_stack(([1, 2], {A}[:, :2]))",
    "np.dstack([[1, 2], [3, 4]])", f"np.dstack(({A}, {A}))",
    "np.stack([[1, 2], [3, 4]], axis=1)", "np.stack([])", "np.stack([[1, 2], [3]])", "np.stack([[1, 2], [3, 4]], axis=-1)",
    "np.stack([[1, 2], [3, 4]], axis=2)", f"np.stack(({A}, {A}), axis=1)", "np.stack([1, 2])",
    "np.stack([[1, 2], [3, 4]], dtype=np.float32)", "np.stack(x for x in [[1], [2]])", "np.vstack(x for x in [[1], [2]])",
    "np.hstack(x for x in [[1], [2]])", "np.column_stack(x for x in [[1], [2]])", "np.dstack(x for x in [[1], [2]])",
    "np.vstack(np.array([[1, 2], [3, 4]]))",
    "np.block([[np.ones((2, 2)), np.zeros((2, 1))], [np.zeros((1, 2)), np.ones((1, 1))]])", "np.block([[1], 2])",
    "np.block(([1],))", "np.block([1, 2, [3]])", "np.block([])", "np.block([[1, 2], [3, 4]])", "np.block([1, (2,)])",
    "np.block(5)", "np.block([np.ones((2, 2, 2)), np.zeros((2, 2, 1))])", "np.block([[[1]], [[2]]])",
    # Splitting
    "np.array_split(np.arange(7), 3)", "np.split(np.arange(7), 3)", "np.array_split(np.arange(5), [2, 10])",
    "np.split(np.arange(6), 3)", f"np.split({A}, [1], axis=1)", "np.array_split(np.arange(3), 0)",
    "np.array_split(np.arange(5), [3, 1])", "np.array_split(np.arange(3), 5)", "np.hsplit(np.arange(4), 2)",
    f"np.hsplit({A}, 3)", "np.hsplit(np.array(5), 1)", f"np.vsplit({A}, 2)", "np.vsplit(np.arange(4), 2)",
    f"np.dsplit({B}, 2)", f"np.dsplit({A}, 2)", f"np.split({A}, 2, axis=3)",
    # Repetition and rotation
    "np.tile(np.array(['x', 'yz']), 2)", "np.roll(np.array([True, False, False]), 1)", "np.flip(np.array(['a', 'b']))",
    "np.stack([np.array([1], dtype=np.int8), np.array([2.5], dtype=np.float32)])", "np.hstack([[1], [2j]])",
    "np.tile([1, 2], 2)", "np.tile([1, 2], (2, 1))", "np.tile([1, 2], 0)", f"np.tile({A}, 2)", f"np.tile({A}, (2, 1, 2))",
    "np.tile(5, 3)", "np.tile([1, 2], -1)", "np.tile([1, 2], 1)", "np.tile([[1, 2]], (0, 2))",
    "np.roll(np.arange(5), 2)", "np.roll(np.arange(5), -1)", f"np.roll({A}, 1)", f"np.roll({A}, 1, axis=1)",
    f"np.roll({A}, (1, 1), axis=(0, 1))", f"np.roll({A}, 1, axis=(0, 1))", f"np.roll({A}, (1, 2), axis=1)",
    f"np.roll({A}, (1, 2, 3), axis=(0, 1))", "np.roll(np.arange(5), 12)", "np.roll(np.zeros(0), 2)",
    f"np.roll({A}, 1, axis=2)", "np.roll(np.array(5), 1)",
    # Indexing along an axis
    "np.take_along_axis(np.array([[10, 30, 20], [60, 40, 50]]), np.array([[0, 2], [1, 0]]), axis=1)",
    "np.take_along_axis(np.array([[10, 30, 20], [60, 40, 50]]), np.argsort(np.array([[10, 30, 20], [60, 40, 50]]), axis=0), axis=0)",
    "np.take_along_axis(np.array([[10, 30], [60, 40]]), np.array([3, 0]), axis=None)",
    "np.take_along_axis(np.array([[10, 30], [60, 40]]), np.array([1, 0]), axis=1)",
    "np.apply_along_axis(lambda r: np.sum(r), 1, np.ones((2, 3)))",
    f"np.apply_along_axis(lambda r: r[:2], 0, {B})", f"np.apply_along_axis(lambda r: r[:2], 1, {B})",
    "np.apply_along_axis(lambda r: r[:2], 0, np.arange(12).reshape(3, 4))",
    "np.apply_along_axis(lambda r, k: r * k, 1, np.ones((2, 2)), 3)",
    f"np.apply_over_axes(np.sum, {B}, [0, 2])", f"np.apply_over_axes(np.sum, {A}, 1)",
    # kron
    "np.kron([1, 2], [1, 10])", "np.kron(2, 3)", f"np.kron({A}, [[1, 1]])", "np.kron(np.eye(2), np.ones((2, 2)))",
    "np.kron([1, 2], [[1], [2]])", "np.kron(2, [1, 2])",
    # pad
    "np.pad([1, 2, 3], 2, mode='reflect')", "np.pad([1, 2, 3], 2, mode='symmetric')", "np.pad([1, 2, 3], 2, mode='wrap')",
    "np.pad([1, 2, 3], 7, mode='reflect')", "np.pad([1, 2, 3], 7, mode='symmetric')", "np.pad([1, 2, 3], 7, mode='wrap')",
    "np.pad([1], 2, mode='reflect')", "np.pad([1, 2, 3], 2, mode='mean')", "np.pad([1, 2, 3], (1, 2))",
    "np.pad([1, 2, 3], (1, 2), constant_values=(7, 9))", "np.pad([1, 2, 3], 1, mode='edge')",
    f"np.pad({A}, 1)", f"np.pad({A}, ((1, 0), (0, 2)), constant_values=5)", f"np.pad({A}, ((1, 0), (2, 1)), mode='edge')",
    f"np.pad({A}, 1, mode='reflect')", f"np.pad({A}, ((0, 1), (3, 2)), mode='symmetric')", f"np.pad({A}, 2, mode='wrap')",
    "np.pad([1, 2], -1)", "np.pad([1, 2], 1, foo=1)", "np.pad([1, 2], 1, mode='edge', constant_values=1)",
    "np.pad([1, 2], 1, mode='reflect', reflect_type='odd')", "np.pad(np.zeros(0), 1, mode='wrap')",
    "np.pad(np.zeros(0), 1)", f"np.pad({A}, ((1, 2), (3, 4), (5, 6)))", "np.pad([1.5, 2.5], 1, constant_values=7)",
    "np.pad([1, 2], 1, constant_values=2.7)", f"np.pad({A}, [[1, 2]])", "np.pad([1, 2], ((1,), (2,)))",
    "np.pad([True, False], 1)", "np.pad(np.array([1.5], dtype=np.float32), 2, constant_values=np.nan)",
    "np.pad(np.array(['ab', 'c']), 1, mode='wrap')", "np.pad([1, 2], 1.0)", "np.pad(np.array(5), 3)", "np.pad(np.array([1, 2], dtype=np.uint8), 1, mode='symmetric')",
    # Creation: index tuples
    "np.ix_([0, 1], [2, 4])", "np.ix_([], [1])", "np.ix_([[1]])", "np.ix_([True, False, True], [1])", "np.ix_()",
    "np.unravel_index(5, (2, 3))", "np.unravel_index(5, (2, 3), order='F')", "np.unravel_index(6, (2, 3))",
    "np.unravel_index([1, 5], (2, 3))", "np.unravel_index([[1], [5]], (2, 3))", "np.unravel_index(-1, (2, 3))",
    "np.unravel_index([3, 4], (2, 3), order='F')", "np.unravel_index(0, ())", "np.unravel_index(7, 10)",
    "np.ravel_multi_index((1, 2), (2, 3))", "np.ravel_multi_index(([1], [3]), (2, 3))",
    "np.ravel_multi_index(([1], [3]), (2, 3), mode='wrap')", "np.ravel_multi_index(([1], [3]), (2, 3), mode='clip')",
    "np.ravel_multi_index(([1, 0], [2, 1]), (2, 3), order='F')", "np.ravel_multi_index(([1, -1], [2, 5]), (2, 3), mode=('clip', 'wrap'))",
    "np.ravel_multi_index([[0, 1], [1, 1]], (2, 3))", "np.ravel_multi_index(([1], [1]), (2**40, 2**40))",
    "np.unravel_index([5], (2**40, 2**40))", "np.ravel_multi_index(([1], [1]), (2**31, 2**31))",
    "list(np.ndindex(2, 2))", "list(np.ndindex())", "list(np.ndindex((2, 1)))", "list(np.ndindex(0, 3))",
    "np.s_[1:2, ::3]", "np.s_[3]", "np.index_exp[3]", "np.index_exp[1:2, 4]",
    "np.mgrid[0:3, 0:2]", "np.ogrid[0:3, 0:2]", "np.mgrid[0:1:5j]", "np.mgrid[1]", "np.mgrid[0:4:2]",
    "np.mgrid[0:1:3j, 0:2]", "np.ogrid[0:1:3j]", "np.mgrid[-1:1:0.5]",
    "np.r_[1:4, 7]", "np.c_[[1, 2], [3, 4]]", "np.r_['r', 1]", "np.r_[[1, 2], 3, 4.5]", "np.r_[0:1:3j, 5]",
    f"np.c_[{A}, [[7], [8]]]", "np.r_[np.array([[1, 2]]), [[3, 4]]]", "np.c_[[1, 2]]",
    # Creation: diagonals and triangles
    "np.diag_indices(3)", "np.diag_indices(2, 3)", "np.diag_indices_from(np.ones((3, 3)))", "np.diag_indices_from(np.ones((3, 2)))",
    "np.tril_indices(3)", "np.tril_indices(3, -1)", "np.triu_indices(3, 1)", "np.triu_indices(2, 0, 4)",
    f"np.tril_indices_from({A})", f"np.triu_indices_from({A}, 1)", "np.tril_indices_from(np.ones(3))",
    "np.tri(3)", "np.tri(2, 4, 1, dtype=int)", "np.tri(3, k=-1, dtype=bool)",
    "np.tril(np.ones((3, 3), int))", "np.triu(np.ones((3, 3)), 1)", f"np.tril({B}, -1)", f"np.triu({A}, -1)",
    "np.tril(np.array([[1.5, 2], [3, 4]], dtype=np.float32))",
    "np.indices((2, 3))", "np.indices((2, 3), sparse=True)", "np.indices((2,), dtype=np.int8)", "np.indices(())",
    # Creation: ranges
    "np.linspace(0, 1, 5)", "np.linspace(0, 1, 5, endpoint=False, retstep=True)", "np.linspace(0, 1, 1)",
    "np.linspace(0, 1, 0)", "np.linspace(0, 10, 4, dtype=int)", "np.linspace(0, 1j, 3)", "np.linspace(0, 1j, 3, dtype=float)",
    "np.linspace(0, 1, -1)", "np.linspace(0, 1, 3, retstep=True)", "np.linspace(0, 1, 1, retstep=True)",
    "np.linspace(2, 2, 4)", "np.linspace(1, 0, 11)", "np.linspace(-5, 5, 7, dtype=np.int32)", "np.linspace(0, 1, 4, dtype=np.float32)",
    "np.linspace(1e300, -1e300, 3)", "np.linspace(0.1, 0.9, 9)", "np.linspace(0, 1, 2.0)", "np.linspace(np.float32(0), 1, 3)",
    "np.linspace(0, 1, 3, axis=1)", "np.linspace(-2, 3, 6, endpoint=False)", "np.linspace(1+1j, 2-2j, 4)",
    "np.logspace(0, 3, 4)", "np.logspace(0, 1, 3, base=2)", "np.logspace(0, 2, 3, endpoint=False)", "np.logspace(0, 2, 3, dtype=int)",
    "np.logspace(1, 2, 0)", "np.logspace(-1, 1, 5)",
    "np.geomspace(1, 1000, 4)", "np.geomspace(-1, -100, 3)", "np.geomspace(0, 1)", "np.geomspace(-1, 1)",
    "np.geomspace(1, 256, 9)", "np.geomspace(1, 1000, 3, endpoint=False)", "np.geomspace(3, 3, 2)", "np.geomspace(2, 1, 1)",
    "np.geomspace(1, 100, 3, dtype=int)",
    # Creation: matrices
    "np.eye(2, 3, k=1)", "np.eye(3, dtype=int)", "np.eye(2, order='K')", "np.eye(-1)", "np.eye(3, k=-2)", "np.eye(0)",
    "np.eye(2, 2, 5)", "np.eye(2, dtype=bool)", "np.identity(3)", "np.identity(2, dtype=np.complex128)",
    "np.diag([1, 2], k=1)", "np.diag([1, 2], k=-1)", f"np.diag({A})", f"np.diag({A}, 1)", f"np.diag({A}, -1)",
    f"np.diag({B})", "np.diag([1.5, 2])", "np.diag(np.array([]))", "np.diag(5)",
    "np.meshgrid([1, 2, 3], [4, 5])", "np.meshgrid([1, 2, 3], [4, 5], indexing='ij')", "np.meshgrid([1, 2], [3], [4, 5, 6])",
    "np.meshgrid([1, 2], indexing='ji')", "np.meshgrid([1, 2])", "np.meshgrid()", "np.meshgrid([[1, 2], [3, 4]], [5.5])",
    "np.meshgrid([1, 2], [3], [4, 5, 6], indexing='ij')",
    "np.zeros_like([[1, 2]])", "np.ones_like([1.5])", "np.full_like([1, 2], 7.9)", "np.full_like([1, 2], 7.9, dtype=float)",
    "np.zeros_like(np.ones((2, 3)), shape=5)", "np.ones_like(np.ones((2, 3)), dtype=bool, shape=(1, 2))",
    "np.empty_like(np.ones((2, 3))).shape", "np.zeros_like(np.ones(2), order='X')", "np.full_like(np.ones(3), 2, dtype=np.int8)", "np.ones_like(5)",
    "np.ones_like(['ab'])", "np.full_like(['ab'], 'xyz')", "np.full_like([1+1j], 2)", "np.eye(2, dtype=np.complex64)",
    "np.diag(np.array(['a', 'b']))", "np.tril(np.array([['a', 'b'], ['c', 'd']]))", "np.indices((2, 2), dtype=float)",
    # Products
    "np.vdot([1+2j, 3], [1, 1])", "np.vdot(np.ones((2, 2)), np.ones(4))", "np.vdot([1, 2], [3, 4])", "np.vdot([1, 2], [3])",
    "np.inner([1, 2], [3, 4])", "np.inner(np.ones((2, 3)), np.ones((4, 3)))", "np.inner(np.ones(2), np.ones(3))",
    "np.inner(2, [1, 2])", f"np.inner({B}, [1, 1, 1, 1])", "np.inner([1j, 2], [1j, 1])",
    "np.outer([1, 2], [3, 4, 5])", f"np.outer({A}, [1, -1])", "np.outer([], [1])", "np.outer(2, [1.5])",
    f"np.tensordot({A}, {V}, axes=0)", f"np.tensordot({B}, np.ones((3, 2)), axes=([1, 0], [0, 1]))",
    f"np.tensordot({A}, {A}, axes=([0, 0], [0, 1]))", f"np.tensordot({B}, np.ones((3, 4)))", f"np.tensordot({A}, {A}.T, axes=1)",
    f"np.tensordot({A}, {A}, axes=([1], [0]))", f"np.tensordot({A}, {A}, axes=([5], [0]))", f"np.tensordot({A}, {A}, axes=([0, 1], [0]))",
    f"np.tensordot({A}, {A}, axes=-1)", f"np.tensordot({V}, {V}, axes=1)", f"np.tensordot({A}, {A}, axes=(1, 1))",
    f"np.einsum('ij,jk->ik', {A}, {A}.T)", "np.einsum('ii', np.arange(9).reshape(3, 3))", "np.einsum('ii->i', np.arange(9).reshape(3, 3))",
    f"np.einsum('ij->ji', {A})", f"np.einsum('i,j', {V}, [1, 10])", f"np.einsum('bij,bjk->bik', {B}, np.ones((2, 4, 2)))",
    f"np.einsum('...ij,...jk', {B}, np.ones((2, 4, 2)))", f"np.einsum('ij,jk', {A}, {A}.T)", f"np.einsum('ba', {A})",
    f"np.einsum('i->ii', {V})", "np.einsum('ij', np.ones(3))", f"np.einsum('i1', {V})", f"np.einsum('ij', {A}, out=np.ones((2, 3)))",
    f"np.einsum('i,i', {V}, {V})", f"np.einsum('i,i->', {V}, {V})", f"np.einsum('ij->', {A})", f"np.einsum('ij->j', {A})",
    f"np.einsum('ijk->kji', {B})", f"np.einsum('ijk,k->ij', {B}, [1, 0, 0, 2])", f"np.einsum('i,j,k->ijk', [1, 2], [3, 4, 5], [1, 2])",
    f"np.einsum('ij,jk,kl->il', {A}, {A}.T, {A})", f"np.einsum('ij,ij->i', {A}, {A})", f"np.einsum('ij,ij,ij->', {A}, {A}, {A})",
    f"np.einsum('...i->...', {B})", f"np.einsum('i...->...', {B})", f"np.einsum('...->...', {V})", f"np.einsum('ij->i...', {A})",
    f"np.einsum('i', {V})", f"np.einsum('ij,jk->ik', {A})", f"np.einsum('i->j', {V})", f"np.einsum('i->i->i', {V})",
    f"np.einsum('iij->ji', np.arange(18).reshape(3, 3, 2))", f"np.einsum('ii,i->i', np.arange(9).reshape(3, 3), {V})",
    f"np.einsum('i, j -> ij', {V}, {V})", f"np.einsum({V}, [0])", f"np.einsum('ij,jk', {F}, {F})", f"np.einsum('ji,jk->ik', {A}, {A})",
    "np.einsum('i,i', [1+1j, 2], [1j, 1j])", "np.einsum('i,i', np.array([True, False]), np.array([True, True]))",
    f"np.einsum('Ai,iB->AB', {A}, {A}.T)", "np.einsum('...ij,...jk', np.ones((1, 2, 3)), np.ones((4, 3, 2)))",
    f"np.einsum('ii', {A})", "np.einsum('i,i', [1, 2], [1, 2, 3])", "np.einsum('iii->i', np.arange(8).reshape(2, 2, 2))",
    "np.einsum(',->', 2, 3)", "np.einsum('ij,jk->ik', np.zeros((2, 0)), np.zeros((0, 3)))", f"np.einsum('...i,...i', {A}, {A})",
    # Sets
    "np.unique([3, 1, 3, 2])", "np.unique([3, 1, 3, 2], return_index=True, return_inverse=True, return_counts=True)",
    "np.unique([[1, 2], [2, 1]], return_inverse=True)", "np.unique_all([[1, 2], [2, 1]])",
    "np.unique([np.nan, np.nan, 1.0])", "np.unique([np.nan, np.nan, 1.0], equal_nan=False)", "np.unique([])",
    "np.unique([], return_counts=True)", "np.unique([], return_index=True, return_inverse=True)",
    "np.unique([[1, 0], [0, 1], [1, 0]], axis=0)",
    "np.unique([[1, 0], [0, 1], [1, 0]], axis=0, return_counts=True, return_inverse=True, return_index=True)",
    "np.unique([[1, 0, 1], [0, 1, 0]], axis=1, return_counts=True)", "np.unique([[1, 0, 1], [0, 1, 0]], axis=-1)",
    "np.unique([3, 1, 3], return_counts=True)", "np.unique([2.5, -0.0, 0.0, 2.5, np.nan], return_counts=True)",
    "np.unique([2.5, -0.0, 0.0, 2.5, np.nan, np.nan], return_index=True, return_counts=True)",
    "np.unique(['b', 'a', 'b'], return_inverse=True)", "np.unique([True, False, True], return_counts=True)",
    "np.unique(np.array([5, 5], dtype=np.uint8), return_index=True)", "np.unique(7)", "np.unique(7, return_inverse=True)",
    "np.unique([1+1j, 1-1j, 1+1j])",
    "np.unique(np.array([True, False, True]), return_inverse=True)", "np.unique(np.array([2, 1], dtype=np.uint8), return_inverse=True)",
    "np.unique(np.array([np.nan, 1.0, np.nan]), return_inverse=True, equal_nan=False)",
    "np.unique(np.array([np.nan, 1.0, np.nan]), return_inverse=True)", "np.unique(np.array([1+1j, complex(np.nan, 0), 1+1j]), return_inverse=True)",
    "np.unique(np.arange(6).reshape(2, 3) % 2, return_counts=True, return_inverse=True)",
    "np.unique_values([2, 1, 2])", "np.unique_counts([2, 1, 2])", "np.unique_inverse([[2, 1], [2, 0]])", "np.unique_all([])",
    "np.isin([1, 2, 3], [2])", "np.isin([[1, 2]], [])", "np.isin([1, 2, 3], [2], invert=True)", "np.isin([[1, 2]], [], invert=True)",
    "np.isin([1.0, np.nan], [np.nan, 1])", "np.isin(2, [1, 2])", "np.isin([[1, 2], [3, 4]], [[4], [1]])", "np.isin(['a', 'b'], ['b'])",
    "np.isin(np.arange(300), np.arange(0, 600, 7))", "np.isin(np.arange(300.0) / 4, np.arange(0, 600, 7))",
    "np.isin(np.arange(300), np.arange(0, 600, 7), invert=True)", "np.isin(np.arange(300) % 2 == 0, np.array([True] * 300))",
    "np.isin(np.arange(300) % 7, np.arange(300.0) - 0.5)", "np.isin(np.arange(300.0) % 7, np.array([np.nan] * 300))",
    "np.in1d([[1, 2]], [2])", "np.unique(['pear', 'fig', 'pear'])", "np.unique([[2.5, 1], [1, 2.5]], return_index=True)",
    "np.union1d([2, 1], [[3, 1]])", "np.union1d([], [])", "np.union1d([1.5], [1])",
    "np.intersect1d([1, 3, 3, 4], [3, 1, 5], return_indices=True)", "np.intersect1d([1, 3, 3, 4], [3, 1, 5])",
    "np.intersect1d([4, 1, 3], [3, 1, 5], assume_unique=True)", "np.intersect1d([4, 1, 3], [3, 1, 5], assume_unique=True, return_indices=True)",
    "np.intersect1d([], [1])", "np.intersect1d([[5, 2], [2, 7]], [2, 7, 7], return_indices=True)",
    "np.setdiff1d([5, 1, 5, 2], [2])", "np.setdiff1d([5, 1, 5, 2], [2], assume_unique=True)", "np.setdiff1d([], [1])",
    "np.setdiff1d([[3, 1], [2, 1]], [[2]])",
    "np.setxor1d([1, 2, 3], [2, 3, 4])", "np.setxor1d([], [])", "np.setxor1d([1, 1, 2], [2, 5])", "np.setxor1d([1, 2], [1, 2])",
]


def show(v):
    if type(v).__name__ in ("complex64", "complex128"):
        return "%s %r" % (type(v).__name__, np.array(v).tolist())
    if isinstance(v, np.ndarray):
        return "array %s %s %r" % (v.dtype, v.shape, v.tolist())
    if isinstance(v, tuple) and hasattr(v, "_fields"):
        return type(v).__name__ + "(" + ", ".join(f + "=" + show(x) for f, x in zip(v._fields, v)) + ")"
    if isinstance(v, tuple):
        return "(" + ", ".join(show(x) for x in v) + ")"
    if isinstance(v, list):
        return "[" + ", ".join(show(x) for x in v) + "]"
    return repr(v)


for case in CASES:
    try:
        text = show(eval(case))
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(case + " => " + text)

for label, src in (
    ("squeeze shares memory", "a = np.zeros((1, 3, 1)); s = np.squeeze(a); s[1] = 5; r = a"),
    ("flip is a view", "a = np.arange(3); f = np.flip(a); f[0] = 9; r = a"),
    ("trace out", "o = np.zeros(()); r = np.trace(np.eye(3), out=o) is o, o"),
    ("stack out", "o = np.zeros((2, 2)); r = np.stack([[1, 2], [3, 4]], out=o) is o, o"),
    ("split views", "a = np.arange(4); p = np.split(a, 2); p[1][0] = 9; r = a"),
    ("put_along_axis", "a = np.array([[10, 30, 20], [60, 40, 50]]); np.put_along_axis(a, np.array([[1], [0]]), 99, axis=1); r = a"),
    ("put_along_axis None", "a = np.arange(4); np.put_along_axis(a, np.array([2]), 7, axis=None); r = a"),
    ("broadcast_arrays unchanged", "x = np.ones((2, 3)); r = np.broadcast_arrays(x, 1)[0] is x"),
    ("fill_diagonal", "a = np.zeros((3, 3), int); np.fill_diagonal(a, 5); r = a"),
    ("fill_diagonal wrap", "a = np.zeros((5, 3), int); np.fill_diagonal(a, 1, wrap=True); r = a"),
    ("fill_diagonal no wrap", "a = np.zeros((5, 3), int); np.fill_diagonal(a, 1); r = a"),
    ("fill_diagonal values", "a = np.zeros((3, 4)); np.fill_diagonal(a, [1, 2, 3]); r = a"),
    ("fill_diagonal cycle", "a = np.zeros((4, 4)); np.fill_diagonal(a, [1, 2]); r = a"),
    ("fill_diagonal 3d", "a = np.zeros((2, 2, 2), int); np.fill_diagonal(a, 4); r = a"),
    ("fill_diagonal 3d unequal", "a = np.zeros((2, 2, 3)); np.fill_diagonal(a, 4); r = a"),
    ("fill_diagonal 1d", "a = np.zeros(3); np.fill_diagonal(a, 4); r = a"),
    ("fill_diagonal view", "a = np.zeros((4, 4), int); np.fill_diagonal(a[::2, ::2], 7); r = a"),
    ("eye F", "e = np.eye(2, order='F'); r = e.flags['F_CONTIGUOUS'], e.flags['C_CONTIGUOUS']"),
    ("zeros_like T", "z = np.zeros_like(np.ones((3, 4)).T); r = z.shape, z.flags['F_CONTIGUOUS'], z.flags['C_CONTIGUOUS']"),
    ("zeros_like C", "z = np.zeros_like(np.ones((3, 4)).T, order='C'); r = z.flags['C_CONTIGUOUS']"),
    ("empty_like A", "z = np.empty_like(np.ones((3, 4)).T, order='A'); r = z.flags['F_CONTIGUOUS'], z.dtype"),
    ("ones_like K perm", "z = np.ones_like(np.ones((2, 3, 4)).transpose(1, 0, 2)); r = z.shape, z.strides"),
    ("full_like shape", "z = np.full_like(np.ones((3, 4)).T, 7, shape=5); r = z"),
    ("meshgrid copy", "g = np.meshgrid([1, 2], [3, 4, 5]); g[0][0, 0] = 9; r = g[0]"),
    ("meshgrid sparse", "r = np.meshgrid([1, 2], sparse=True)"),
    ("linspace step type", "v, s = np.linspace(0, 1, 5, retstep=True); r = type(s).__name__, s"),
    ("unique namedtuple fields", "r = np.unique_all([2, 1]).__class__._fields"),
    ("einsum trace scalar", "r = type(np.einsum('ii', np.eye(3))).__name__"),
    ("kron scalar type", "r = type(np.kron(2, 3)).__name__"),
    ("vdot scalar type", "r = type(np.vdot([1, 2], [3, 4])).__name__"),
    ("ndindex generator", "r = type(np.ndindex(2)).__name__"),
):
    scope = {"np": np}
    try:
        exec(src, scope)
        text = show(scope["r"])
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(label + " => " + text)
