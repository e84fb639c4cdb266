"""Panels: the rectangular screen areas that other scene objects live in."""
from kolvek.render.kobj import Kobj, chained, write_vector

__all__ = ["Panel"]

# Every payload field, in the order the clear step empties them.
_PANEL_FIELDS = (
    "name", "width", "height", "screen_x", "screen_y", "navigation",
    "depth_priority", "dynamic", "border_thickness", "border_color",
    "border_alpha", "light_intensity", "camera", "movable", "resizable",
    "maximizable", "bg_color", "bg_image", "bg_gradient", "bg_alpha",
    "bg_removed",
)


def _check_type(argument, value, expected):
    # Exact type: a list or a tuple subclass is refused just like a number.
    if value is not None and type(value) is not expected:
        raise TypeError(
            f"{argument} must be {expected.__name__} or None, "
            f"not {type(value).__name__}")


def _as_double(argument, value):
    # Real numbers only: float() would also parse a text, which is no number.
    if value is None or isinstance(value, (str, bytes, bytearray)):
        raise TypeError(
            f"{argument} must be a real number, not {type(value).__name__}")
    return float(value)


def _clamp_unit(value):
    if value < 0.0:
        value = 0.0
    if value > 1.0:
        value = 1.0
    return value


class Panel(Kobj):
    """A screen area; its size and origin are fractions of its parent.

    Every panel setting is one-shot: a send carries what was set since the
    last send and then empties the payload.
    """

    def __init__(self, nsocket, name, width, height, screen_x, screen_y,
                 navigation, depth_priority, is_dynamic=True, has_border=True,
                 light=1.0):
        Kobj.__init__(self, nsocket, Panel.get_type())
        self.set_panel_name(name)
        self.set_width(width)
        self.set_height(height)
        self.set_screen_X(screen_x)
        self.set_screen_Y(screen_y)
        self.set_navigation_mode(navigation)
        self.set_depth_order(depth_priority)
        self.dynamic(is_dynamic)
        if has_border:
            self.border(1.0)
        self.content_brightness(light)
        self.set_camera((0, 0, 10))

    @chained
    def set_panel_name(self, name):
        self.name = name
        self._proto.panel.name = name

    @chained
    def set_width(self, width):
        self.width = width
        self._proto.panel.width.value = 0.0 if width < 0.0 else width

    @chained
    def set_height(self, height):
        self.height = height
        self._proto.panel.height.value = 0.0 if height < 0.0 else height

    @chained
    def set_screen_X(self, screen_x=0.0):
        self.screen_X = screen_x
        self._proto.panel.screen_x.value = screen_x

    @chained
    def set_screen_Y(self, screen_y=0.0):
        self.screen_Y = screen_y
        self._proto.panel.screen_y.value = screen_y

    @chained
    def set_navigation_mode(self, mode=None):
        """"static", "2d" or "3d"; None leaves the mode as it is."""
        _check_type("mode", mode, str)
        if mode is None:
            return
        self.navigation_mode = mode
        self._proto.panel.navigation.value = mode

    @chained
    def set_depth_order(self, priority=0):
        self.depth_priority = priority
        self._proto.panel.depth_priority.value = priority

    @chained
    def dynamic(self, is_dynamic=True):
        self._proto.panel.dynamic.value = is_dynamic

    @chained
    def movable(self, movable=False):
        self._proto.panel.movable.value = movable

    @chained
    def maximizable(self, maximizable=False):
        self._proto.panel.maximizable.value = maximizable

    @chained
    def set_background_color(self, rgb=None):
        _check_type("rgb", rgb, tuple)
        if rgb is None:
            return
        self.bg_color = rgb
        write_vector(self._proto.panel.bg_color, rgb)

    @chained
    def set_background_gradient(self, top_left=None, top_right=None,
                                bottom_left=None, bottom_right=None):
        corners = (("top_left", top_left), ("top_right", top_right),
                   ("bottom_left", bottom_left),
                   ("bottom_right", bottom_right))
        for argument, rgb in corners:
            _check_type(argument, rgb, tuple)
        for argument, rgb in corners:
            if rgb is not None:
                write_vector(getattr(self._proto.panel.bg_gradient, argument),
                              rgb)

    @chained
    def set_background_image(self, image_path=None):
        _check_type("image_path", image_path, str)
        if image_path is None:
            return
        self.bg_image = image_path
        self._proto.panel.bg_image.value = image_path

    @chained
    def set_background_alpha(self, alpha=1.0):
        alpha = _clamp_unit(_as_double("alpha", alpha))
        self.bg_alpha = alpha
        self._proto.panel.bg_alpha.value = alpha

    @chained
    def remove_background(self):
        self._proto.panel.bg_removed.value = True

    @chained
    def border(self, pixels=1.0):
        if pixels is None:
            return
        self.border_thickness = pixels
        self._proto.panel.border_thickness.value = pixels

    @chained
    def set_border_color(self, rgb=None):
        if rgb is None:
            return
        self.border_color = rgb
        write_vector(self._proto.panel.border_color, rgb)

    @chained
    def set_border_alpha(self, alpha=1.0):
        alpha = _clamp_unit(alpha)
        self.border_alpha = alpha
        self._proto.panel.border_alpha.value = alpha

    @chained
    def set_camera(self, position=None, aim=None):
        _check_type("position", position, tuple)
        _check_type("aim", aim, tuple)
        if position is not None:
            write_vector(self._proto.panel.camera.position, position)
        if aim is not None:
            write_vector(self._proto.panel.camera.aim, aim)

    @chained
    def content_brightness(self, intensity=1.0):
        self._proto.panel.light_intensity.value = intensity

    @chained
    def update(self, debug=False):
        return Kobj.update(self, debug)

    def _clear_data(self):
        panel = self._proto.panel
        for field in _PANEL_FIELDS:
            panel.ClearField(field)
