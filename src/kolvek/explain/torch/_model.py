"""What every attribution function does to the caller's model: evaluation
mode for the call, the caller's modes back afterwards, hooks removed, and
gradients taken on a private copy of the input."""
import contextlib
import warnings

import numpy as np
import torch

from kolvek import _board_rules as _rules

__all__ = ["evaluated", "hooked", "input_copy", "target_of", "score",
           "scores_of",
           "hwc", "device_of", "guided_relus", "conv_calls", "call_keys",
           "keyed_calls", "GRAD_BATCH", "input_form"]

# Interpolated or noisy inputs go through a gradient this many at a time,
# as on the Keras side: the backward pass keeps every sample's activations
# (25 at once passed 3.7 GB on DenseNet-121 and Inception v3), while on a
# CPU larger batches gain little speed.  The sums are the same.
GRAD_BATCH = 4


@contextlib.contextmanager
def evaluated(model):
    """Evaluation mode inside, each module's own mode restored after."""
    modes = [(module, module.training) for module in model.modules()]
    model.eval()
    try:
        yield model
    finally:
        for module, mode in modes:
            module.training = mode


@contextlib.contextmanager
def hooked(modules, make_hook):
    """A forward hook from `make_hook(module)` on each module, removed
    whatever happens inside."""
    handles = []
    try:
        for module in modules:
            handles.append(module.register_forward_hook(make_hook(module)))
        yield
    finally:
        for handle in handles:
            handle.remove()


def _clamp_positive(grad):
    return grad.clamp(min=0)


def _guide(module, inputs, output):
    # Only the gradient is changed; returning None keeps the output.
    if output.requires_grad:
        output.register_hook(_clamp_positive)


# The functional ReLUs a forward pass may call, as (owner, attribute).
def _functional_relus():
    functional = torch.nn.functional
    return [(functional, "relu"), (functional, "relu_"), (torch, "relu"),
            (torch, "relu_"), (torch.Tensor, "relu"), (torch.Tensor, "relu_")]


_MISSING = object()


def _calls_relu(module):
    """Whether a TorchScript module's graph calls a ReLU: its calls are out
    of reach, and may not show in the autograd graph.  A module without a
    forward (a scripted ModuleList) runs inside its holder's graph."""
    if not isinstance(module, torch.jit.ScriptModule):
        return False
    graph = getattr(module, "inlined_graph", None)
    return graph is not None and any(
        graph.findAllNodes(kind, True)
        for kind in ("aten::relu", "aten::relu_"))


class _Guide:
    """Counts what it guided, so that a ReLU it could not reach (called
    through a name bound before the call, or inside TorchScript) can be
    told apart afterwards."""

    def __init__(self):
        self.depth = 0
        self.guided = set()  # grad_fn of every guided ReLU output

    def wrap(self, original):
        def guided(*args, **kwargs):
            if self.depth:  # F.relu calling torch.relu: guide once
                return original(*args, **kwargs)
            self.depth += 1
            try:
                output = original(*args, **kwargs)
            finally:
                self.depth -= 1
            if isinstance(output, torch.Tensor) and output.requires_grad:
                output.register_hook(_clamp_positive)
                self.guided.add(output.grad_fn)
            return output
        return guided

    def module_hook(self, module, inputs, output):
        # nn.ReLU's forward goes through F.relu, guided already; this
        # covers a module whose forward does not.
        if isinstance(output, torch.Tensor) and output.requires_grad and \
                output.grad_fn not in self.guided:
            _guide(module, inputs, output)
            self.guided.add(output.grad_fn)

    def check(self, model, output):
        """Warn when a ReLU of this forward pass was left unguided."""
        scripted = any(_calls_relu(m) for m in model.modules())
        unguided = 0
        todo = [output.grad_fn] if isinstance(output, torch.Tensor) else []
        seen = set()
        while todo:
            node = todo.pop()
            if node is None or node in seen:
                continue
            seen.add(node)
            if type(node).__name__.startswith("ReluBackward") and \
                    node not in self.guided:
                unguided += 1
            todo.extend(next_node for next_node, _ in node.next_functions)
        if scripted or unguided:
            warnings.warn(
                "guided back-propagation could not reach every ReLU of this "
                "model (a TorchScript part, or a relu bound under another "
                "name before the call): the map is the plain gradient there",
                stacklevel=2)


@contextlib.contextmanager
def guided_relus(model):
    """Guided back-propagation: only positive gradients pass back through
    the ReLUs of the call.  Guided are nn.ReLU modules and, for the time of
    the call, torch.nn.functional.relu, torch.relu and Tensor.relu (with
    their in-place forms); the originals come back afterwards, also on
    error.  Yields the guide: its `check(model, output)` warns once when
    some ReLU of the pass could not be reached (the map is then the plain
    gradient there).  The functions are swapped for the whole process, so
    other threads' calls meanwhile are guided too.
    """
    guide = _Guide()
    swapped = []
    try:
        for owner, name in _functional_relus():
            before = vars(owner).get(name, _MISSING)
            setattr(owner, name, guide.wrap(getattr(owner, name)))
            swapped.append((owner, name, before))
        relus = [m for m in model.modules() if isinstance(m, torch.nn.ReLU)]
        with hooked(relus, lambda module: guide.module_hook):
            yield guide
    finally:
        for owner, name, before in reversed(swapped):
            if before is _MISSING:
                delattr(owner, name)
            else:
                setattr(owner, name, before)


def input_copy(prep_img):
    """The function's own copy of the (first) input picture, 1 x C x H x W,
    tracking gradients; the caller's tensor is never part of the graph."""
    x = torch.as_tensor(prep_img)
    if x.dim() == 3:
        x = x.unsqueeze(0)
    return x[:1].detach().clone().requires_grad_(True)


def device_of(model):
    for parameter in model.parameters():
        return parameter.device
    return torch.device("cpu")


def input_form(model):
    """(channels, dtype) of the pictures `model` takes: the in-channels of
    its first nn.Conv2d (3 without one), the type of its first floating
    parameter (float32 without one)."""
    channels = next((m.in_channels for m in model.modules()
                     if isinstance(m, torch.nn.Conv2d)), 3)
    dtype = next((p.dtype for p in model.parameters()
                  if p.is_floating_point()), torch.float32)
    return channels, dtype


def scores_of(output):
    """A model's output as every board reads it: the first of several (a
    dict's "logits"), as N x C scores (see _board_rules.batch_scores)."""
    return _rules.batch_scores(_rules.first_output(output))


def target_of(model, x, target_class):
    """The class to explain: as given, else the model's top class for x."""
    if target_class is not None:
        return int(target_class)
    with torch.no_grad(), evaluated(model):
        return int(torch.argmax(scores_of(model(x[:1]))[0]).item())


def score(output, target_class):
    """The target score summed over the batch: one backward pass gives
    each sample its own gradient."""
    return scores_of(output)[:, target_class].sum()


def hwc(tensor):
    """First sample of an N x C x H x W tensor as an H x W x C float32 array."""
    return np.ascontiguousarray(
        tensor[0].detach().cpu().numpy().transpose(1, 2, 0)).astype(
            np.float32, copy=False)


class _Call:
    __slots__ = ("module", "activation", "gradient", "scope")

    def __init__(self, module, activation, scope=None):
        self.module = module
        self.activation = activation
        self.gradient = None
        self.scope = scope

    def keep(self, grad):
        self.gradient = grad


def _unqualified(name):
    # As the exporter shortens a module's qualified name: from the last
    # atom that is not a number ("1.depthwise.0" -> "depthwise.0").
    atoms = name.split(".")
    for i in range(len(atoms) - 1, -1, -1):
        if not atoms[i].isnumeric():
            return ".".join(atoms[i:])
    return name


class _Scopes:
    """The scope path the TorchScript ONNX exporter gives each module call:
    the shortened names of the modules on the call stack below the root
    ("/1/se/reduce"), and which modules each path was seen for."""

    def __init__(self, model):
        self.names = {id(module): _unqualified(name)
                      for name, module in model.named_modules()}
        self.stack = []
        self.seen = {}  # path -> ids of the modules called under it

    def path(self):
        return "".join("/" + self.names.get(id(m), type(m).__name__)
                       for m in self.stack[1:])

    def push(self, module, inputs):
        self.stack.append(module)
        self.seen.setdefault(self.path(), set()).add(id(module))

    def pop(self, module, inputs, output):
        if self.stack:
            self.stack.pop()


@contextlib.contextmanager
def _scoped(model):
    scopes = _Scopes(model)
    handles = []
    try:
        for module in model.modules():
            if isinstance(module, torch.jit.ScriptModule):
                continue  # takes no hooks; its calls are out of reach
            handles.append(module.register_forward_pre_hook(scopes.push))
            handles.append(module.register_forward_hook(scopes.pop))
        yield scopes
    finally:
        for handle in handles:
            handle.remove()


def conv_calls(model, x, target_class, guided=False):
    """Run forward and backward once; every nn.Conv2d call in call order with
    its output, the target's gradient at that output and the name of the
    ONNX scope the exporter gives the call (None when that name could be
    another call's too).

    Returns (calls, input gradient).  The output is copied when it is made:
    an in-place activation after the convolution would change it.
    """
    calls = []
    scopes = None

    def make_hook(module):
        def record(mod, inputs, output):
            call = _Call(mod, output.detach().clone(), scopes.path())
            calls.append(call)
            if output.requires_grad:
                output.register_hook(call.keep)
        return record

    convs = [m for m in model.modules() if isinstance(m, torch.nn.Conv2d)]
    guide = guided_relus(model) if guided else contextlib.nullcontext()
    # The recording hooks come first: they read the path before the
    # scope hooks take the convolution off the stack.
    with torch.enable_grad(), evaluated(model), guide as guiding, \
            hooked(convs, make_hook), _scoped(model) as scopes:
        output = scores_of(model(x))
        if guiding is not None:
            guiding.check(model, output)
        (grad,) = torch.autograd.grad(score(output, target_class), x)
    _name_scopes(calls, scopes.seen)
    return calls, grad


def _name_scopes(calls, seen):
    # The exporter adds "_1", "_2" to a path met again (a module called
    # twice); a path that two modules share, or a numbered one that is a
    # path of its own, could be two calls' and names neither.
    counts = {}
    named = []
    for call in calls:
        count = counts.get(call.scope, 0)
        counts[call.scope] = count + 1
        name = call.scope if count == 0 else f"{call.scope}_{count}"
        doubtful = (not call.scope or len(seen.get(call.scope, ())) > 1
                    or (count and name in seen))
        named.append((call, name, doubtful))
    clashing = {name for _, name, doubtful in named if doubtful}
    for call, name, _ in named:
        call.scope = None if name in clashing else name


def call_keys(model, calls):
    """One key per Conv2d call: the module's qualified name, with "_1",
    "_2" for a reused module's later calls.  A key that could name two
    calls (the second call of "conv" and a module named "conv_1") is None:
    neither gets it."""
    qualified = {}
    for name, module in model.named_modules():
        qualified.setdefault(id(module), name or type(module).__name__)
    names = set(qualified.values())
    seen = {}
    keys = []
    clashing = set()
    for call in calls:
        name = qualified.get(id(call.module), type(call.module).__name__)
        count = seen.get(name, 0)
        seen[name] = count + 1
        key = name if count == 0 else f"{name}_{count}"
        if count and key in names:
            clashing.add(key)
        keys.append(key)
    return [None if key in clashing else key for key in keys]


def keyed_calls(model, calls, layer_list):
    """(key, call) pairs: without `layer_list` every call under its key;
    with it each name whose call can be told, in the list's order.  A
    name is a Conv node of the model's ONNX export ("/1/se/reduce/Conv"),
    told by the scope the exporter named it after, or a key given
    directly.  A node of a bare F.conv2d call, of a Conv1d or Conv3d, or
    of a scope that could be two calls' is left out."""
    keys = call_keys(model, calls)
    if layer_list is None:
        return [(key, call) for key, call in zip(keys, calls)
                if key is not None]
    by_key = {key: call for key, call in zip(keys, calls) if key is not None}
    by_scope = {call.scope + "/Conv": call for call in calls
                if call.scope is not None}
    pairs = []
    for name in layer_list:
        call = by_scope.get(name) or by_key.get(name)
        if call is not None:
            pairs.append((name, call))
    return pairs
