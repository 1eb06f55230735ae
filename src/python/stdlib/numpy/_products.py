"""Products of the machine's numpy written over reshape, transpose, dot and matmul: vdot, inner,
outer, tensordot and einsum. Every contraction is one dot or matmul call on reshaped operands, so
the outer-product space of the operands' indices is never allocated."""

import numpy as np

__all__ = ["einsum", "inner", "outer", "tensordot", "vdot"]


def _prod(values):
    p = 1
    for v in list(values):
        p *= v
    return p


def _scalar(result):
    if isinstance(result, np.ndarray) and result.ndim == 0:
        return result[()]
    return result


def vdot(a, b):
    a = np.asanyarray(a).reshape(-1)
    b = np.asanyarray(b).reshape(a.size)
    if a.dtype.kind == "c":
        a = np.conjugate(a)
    return _scalar(np.dot(a, b))


def inner(a, b):
    a = np.asanyarray(a)
    b = np.asanyarray(b)
    if a.ndim == 0 or b.ndim == 0:
        return a * b
    if a.shape[-1] != b.shape[-1]:
        raise ValueError("shapes {} and {} not aligned: {} (dim {}) != {} (dim {})".format(
            a.shape, b.shape, a.shape[-1], a.ndim - 1, b.shape[-1], b.ndim - 1))
    return _scalar(tensordot(a, b, axes=(-1, -1)))


def outer(a, b, out=None):
    a = np.asanyarray(a).reshape(-1, 1)
    b = np.asanyarray(b).reshape(1, -1)
    if out is None:
        return np.multiply(a, b)
    return np.multiply(a, b, out=out)


def _axis_list(axes):
    if isinstance(axes, (int, np.integer)):
        return [int(axes)]
    return [int(x) for x in axes]


def tensordot(a, b, axes=2):
    a = np.asanyarray(a)
    b = np.asanyarray(b)
    if isinstance(axes, (int, np.integer)):
        count = int(axes)
        if count < 0:
            count = 0
        first = list(range(-count, 0))
        second = list(range(count))
    else:
        first, second = axes
        first = _axis_list(first)
        second = _axis_list(second)
    if len(set(first)) != len(first) or len(set(second)) != len(second):
        raise ValueError("duplicate axes are not allowed in tensordot")
    if len(first) != len(second):
        raise ValueError("shape-mismatch for sum")
    first = [tuple(range(a.ndim))[x] for x in first]
    second = [tuple(range(b.ndim))[x] for x in second]
    for x, y in zip(first, second):
        if a.shape[x] != b.shape[y]:
            raise ValueError("shape-mismatch for sum")
    free_a = [i for i in range(a.ndim) if i not in first]
    free_b = [i for i in range(b.ndim) if i not in second]
    contracted = _prod(a.shape[i] for i in first)
    left = a.transpose(free_a + first).reshape(_prod(a.shape[i] for i in free_a), contracted)
    right = b.transpose(second + free_b).reshape(contracted, _prod(b.shape[i] for i in free_b))
    shape = tuple(a.shape[i] for i in free_a) + tuple(b.shape[i] for i in free_b)
    return np.dot(left, right).reshape(shape)


# einsum. Labels are one-character strings; the axes an ellipsis stands for get labels made of
# two characters, which no letter can equal.

def _parse_operand(part, operand):
    """The labels of one operand ("..." marks the ellipsis) and the rank its ellipsis covers."""
    if part.count("...") > 1:
        raise NotImplementedError("einsum: at most one ellipsis per operand is supported")
    labels = []
    for ch in part.replace("...", "\0"):
        if ch == "\0":
            labels.append("...")
        elif ch.isascii() and ch.isalpha():
            labels.append(ch)
        else:
            raise ValueError("invalid subscript {!r} in einsum".format(ch))
    if "..." in labels:
        if len(labels) - 1 > operand.ndim:
            raise ValueError("einsum subscript has too many indices for the operand")
        return labels, operand.ndim - (len(labels) - 1)
    if len(labels) != operand.ndim:
        raise ValueError("einsum subscript has {} indices but the operand has {} dimensions".format(
            len(labels), operand.ndim))
    return labels, None


def _expand(labels, ellipsis):
    out = []
    for label in labels:
        if label == "...":
            out.extend(ellipsis)
        else:
            out.append(label)
    return out


def _take_diagonals(operand, labels):
    while True:
        seen = {}
        pair = None
        for position, label in enumerate(labels):
            if label in seen:
                pair = (seen[label], position)
                break
            seen[label] = position
        if pair is None:
            return operand, labels
        first, second = pair
        label = labels[first]
        operand = np.diagonal(operand, axis1=first, axis2=second)
        labels = [x for i, x in enumerate(labels) if i not in pair] + [label]


def _sum_out(operand, labels, keep):
    axes = tuple(i for i, x in enumerate(labels) if x not in keep)
    if not axes:
        return operand, labels
    operand = np.sum(operand, axis=axes)
    return np.asanyarray(operand), [x for x in labels if x in keep]


def _contract(left, llabels, right, rlabels, keep):
    left, llabels = _sum_out(left, llabels, set(rlabels) | keep)
    right, rlabels = _sum_out(right, rlabels, set(llabels) | keep)
    shared = [x for x in llabels if x in rlabels]
    batch = [x for x in shared if x in keep]
    contract = [x for x in shared if x not in keep]
    free_l = [x for x in llabels if x not in shared]
    free_r = [x for x in rlabels if x not in shared]
    size_l = dict(zip(llabels, left.shape))
    size_r = dict(zip(rlabels, right.shape))
    for x in shared:
        if size_l[x] != size_r[x]:
            raise ValueError("operands could not be broadcast together with remapped shapes "
                             "[original->remapped]: {} {}".format(left.shape, right.shape))
    nb = _prod(size_l[x] for x in batch)
    nc = _prod(size_l[x] for x in contract)
    nl = _prod(size_l[x] for x in free_l)
    nr = _prod(size_r[x] for x in free_r)
    a = left.transpose([llabels.index(x) for x in batch + free_l + contract]).reshape(nb, nl, nc)
    b = right.transpose([rlabels.index(x) for x in batch + contract + free_r]).reshape(nb, nc, nr)
    product = np.matmul(a, b)
    shape = tuple(size_l[x] for x in batch + free_l) + tuple(size_r[x] for x in free_r)
    return product.reshape(shape), batch + free_l + free_r


def einsum(subscripts, *operands, optimize=False, **kwargs):
    if not isinstance(subscripts, str):
        raise NotImplementedError("einsum() only supports a subscripts string")
    if kwargs:
        raise NotImplementedError("einsum() with {} is not supported".format(sorted(kwargs)))
    text = subscripts.replace(" ", "")
    if text.count("->") > 1:
        raise ValueError("einsum subscripts string contains too many '->'")
    explicit = "->" in text
    if explicit:
        inputs, output = text.split("->")
    else:
        inputs, output = text, None
    parts = inputs.split(",")
    if len(parts) != len(operands):
        raise ValueError("einsum(): {} operand string(s) but {} array(s) given".format(len(parts), len(operands)))
    operands = [np.asanyarray(op) for op in operands]
    parsed = [_parse_operand(part, op) for part, op in zip(parts, operands)]
    ranks = {rank for _, rank in parsed if rank is not None}
    if len(ranks) > 1:
        raise NotImplementedError("einsum: ellipsis must cover the same rank in every operand")
    rank = ranks.pop() if ranks else 0
    ellipsis = ["." + str(i) for i in range(rank)]
    labels = [_expand(lab, ellipsis) for lab, _ in parsed]
    if explicit:
        if output.count("...") > 1:
            raise NotImplementedError("einsum: at most one ellipsis in the output")
        if "..." in output:
            out_labels = _expand(["..." if c == "\0" else c for c in output.replace("...", "\0")], ellipsis)
        else:
            if rank:
                raise NotImplementedError("einsum: explicit output must include '...' when an input does")
            out_labels = list(output)
        for ch in out_labels:
            if len(ch) == 1 and not (ch.isascii() and ch.isalpha()):
                raise ValueError("invalid subscript {!r} in einsum".format(ch))
        if len(set(out_labels)) != len(out_labels):
            raise ValueError("einsum output subscripts must not contain repeated indices")
        every = set()
        for lab in labels:
            every.update(lab)
        for ch in out_labels:
            if ch not in every:
                raise ValueError("einsum output subscript not found among the input subscripts")
    else:
        counts = {}
        for lab in labels:
            for ch in lab:
                if len(ch) == 1:
                    counts[ch] = counts.get(ch, 0) + 1
        out_labels = ellipsis + sorted(ch for ch, n in counts.items() if n == 1)
    # A label names axes of one length; an axis of length 1 stretches to the others' length, as
    # broadcasting does.
    sizes = {}
    for index, (op, lab) in enumerate(zip(operands, labels)):
        own = {}
        for ch, n in zip(lab, op.shape):
            if ch in own and own[ch] != n:
                raise ValueError("dimensions in operand {} for collapsing index {!r} don't match ({} != {})".format(
                    index, ch if len(ch) == 1 else "...", own[ch], n))
            own[ch] = n
            if sizes.get(ch, 1) == 1:
                sizes[ch] = n
            elif n != 1 and n != sizes[ch]:
                raise ValueError("einsum: operands could not be broadcast together: subscript {!r} has lengths {} "
                                 "and {}".format(ch if len(ch) == 1 else "...", sizes[ch], n))
    for index, (op, lab) in enumerate(zip(operands, labels)):
        shape = tuple(sizes[ch] for ch in lab)
        if shape != op.shape:
            operands[index] = np.broadcast_to(op, shape)
    reduced = [_take_diagonals(op, lab) for op, lab in zip(operands, labels)]
    result, rlabels = reduced[0]
    keep_out = set(out_labels)
    for i in range(1, len(reduced)):
        keep = set(keep_out)
        for _, later in reduced[i + 1:]:
            keep.update(later)
        operand, olabels = reduced[i]
        result, rlabels = _contract(np.asanyarray(result), rlabels, operand, olabels, keep)
    result, rlabels = _sum_out(np.asanyarray(result), rlabels, keep_out)
    if sorted(rlabels) != sorted(out_labels):
        raise ValueError("einsum: could not match operand subscripts to the requested output")
    if rlabels != out_labels:
        result = result.transpose([rlabels.index(x) for x in out_labels])
    return _scalar(result)
