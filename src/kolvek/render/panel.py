"""Panels: the rectangular screen areas that other scene objects live in."""
from kolvek.proto import panel_wire, types_wire
from kolvek.render._args import XYZ, number, put, refused, vector
from kolvek.render.kobj import Kobj, chained

__all__ = ["Panel"]

# Every payload field, in the order the clear step empties them.
_PANEL_FIELDS = (
    "name", "width", "height", "screen_x", "screen_y", "navigation",
    "depth_priority", "dynamic", "border_thickness", "border_color",
    "border_alpha", "light_intensity", "camera", "movable", "resizable",
    "maximizable", "bg_color", "bg_image", "bg_gradient", "bg_alpha",
    "bg_removed",
)


def _check_type(panel, setter, argument, value, expected):
    # Exact type: a list or a tuple subclass is refused just like a number.
    if value is not None and type(value) is not expected:
        raise refused(panel, setter, argument,
                      f"a {expected.__name__} or None", value)


def _clamp_unit(value):
    if value < 0.0:
        value = 0.0
    if value > 1.0:
        value = 1.0
    return value


_FLOAT = "a number"
_SWITCH = "True or False"


class Panel(Kobj):
    """A screen area; its size and origin are fractions of its parent (the
    window, for a panel placed in none), its border is in pixels.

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
        """The panel's title, shown by the engine; `get_name()` answers it."""
        put(self, "set_panel_name", "name", "a text", self._proto.panel,
            "name", name)
        self.name = name

    @chained
    def set_width(self, width):
        """Width as a fraction of the parent's width (1.0: as wide as the
        parent, or as the window for a panel placed in none); below 0
        sends 0."""
        number(self, "set_width", "width", width)
        put(self, "set_width", "width", _FLOAT, self._proto.panel.width,
            "value", 0.0 if width < 0.0 else width)
        self.width = width

    @chained
    def set_height(self, height):
        """Height as a fraction of the parent's height; below 0 sends 0."""
        number(self, "set_height", "height", height)
        put(self, "set_height", "height", _FLOAT, self._proto.panel.height,
            "value", 0.0 if height < 0.0 else height)
        self.height = height

    @chained
    def set_screen_X(self, screen_x=0.0):
        """x of the bottom-left corner as a fraction of the parent's width;
        outside 0..1 places it outside the parent."""
        put(self, "set_screen_X", "screen_x", _FLOAT,
            self._proto.panel.screen_x, "value", screen_x)
        self.screen_X = screen_x

    @chained
    def set_screen_Y(self, screen_y=0.0):
        """y of the bottom-left corner as a fraction of the parent's height,
        from its bottom edge."""
        put(self, "set_screen_Y", "screen_y", _FLOAT,
            self._proto.panel.screen_y, "value", screen_y)
        self.screen_Y = screen_y

    @chained
    def set_navigation_mode(self, mode=None):
        """"static", "2d" or "3d"; None leaves the mode as it is."""
        _check_type(self, "set_navigation_mode", "mode", mode, str)
        if mode is None:
            return
        put(self, "set_navigation_mode", "mode", "a str or None",
            self._proto.panel.navigation, "value", mode)
        self.navigation_mode = mode

    @chained
    def set_depth_order(self, priority=0):
        """Depth among sibling panels: a higher value comes forward."""
        put(self, "set_depth_order", "priority", _FLOAT,
            self._proto.panel.depth_priority, "value", priority)
        self.depth_priority = priority

    @chained
    def dynamic(self, is_dynamic=True):
        """Whether the panel can be resized and moved in the engine."""
        put(self, "dynamic", "is_dynamic", _SWITCH, self._proto.panel.dynamic,
            "value", is_dynamic)

    @chained
    def movable(self, movable=False):
        """Whether the panel can be moved."""
        put(self, "movable", "movable", _SWITCH, self._proto.panel.movable,
            "value", movable)

    @chained
    def maximizable(self, maximizable=False):
        """Whether the engine's layout controls can maximise it."""
        put(self, "maximizable", "maximizable", _SWITCH,
            self._proto.panel.maximizable, "value", maximizable)

    @chained
    def set_background_color(self, rgb=None):
        """A plain background: a tuple (r, g, b), each 0..1; None: no change."""
        _check_type(self, "set_background_color", "rgb", rgb, tuple)
        if rgb is None:
            return
        colour = vector(self, "set_background_color", "rgb", rgb,
                        types_wire.Vec3())
        self._proto.panel.bg_color.CopyFrom(colour)
        self.bg_color = rgb

    @chained
    def set_background_gradient(self, top_left=None, top_right=None,
                                bottom_left=None, bottom_right=None):
        """A background running between corner colours, each a tuple
        (r, g, b) in 0..1; a corner left None takes the engine's theme."""
        corners = (("top_left", top_left), ("top_right", top_right),
                   ("bottom_left", bottom_left),
                   ("bottom_right", bottom_right))
        for argument, rgb in corners:
            _check_type(self, "set_background_gradient", argument, rgb, tuple)
        gradient = panel_wire.Gradient()
        given = False
        for argument, rgb in corners:
            if rgb is not None:
                vector(self, "set_background_gradient", argument, rgb,
                       getattr(gradient, argument))
                given = True
        if given:
            self._proto.panel.bg_gradient.MergeFrom(gradient)

    @chained
    def set_background_image(self, image_path=None):
        """A picture file (jpg, png, bmp...) stretched over the panel, as the
        engine opens the path; None: no change."""
        _check_type(self, "set_background_image", "image_path", image_path,
                    str)
        if image_path is None:
            return
        put(self, "set_background_image", "image_path", "a str or None",
            self._proto.panel.bg_image, "value", image_path)
        self.bg_image = image_path

    @chained
    def set_background_alpha(self, alpha=1.0):
        """Background opacity: 0.0 transparent to 1.0 opaque (clamped)."""
        # Real numbers only: float() would also parse a text.
        alpha = _clamp_unit(float(number(self, "set_background_alpha",
                                         "alpha", alpha, "a real number")))
        self._proto.panel.bg_alpha.value = alpha
        self.bg_alpha = alpha

    @chained
    def remove_background(self):
        """No background at all: cheaper, for panels that only group
        others."""
        self._proto.panel.bg_removed.value = True

    @chained
    def border(self, pixels=1.0):
        """Thickness in pixels of an outline inside the edge; 0: none; None:
        no change."""
        if pixels is None:
            return
        put(self, "border", "pixels", _FLOAT,
            self._proto.panel.border_thickness, "value", pixels)
        self.border_thickness = pixels

    @chained
    def set_border_color(self, rgb=None):
        """Border colour: three numbers (r, g, b), each 0..1; None: no
        change."""
        if rgb is None:
            return
        colour = vector(self, "set_border_color", "rgb", rgb,
                        types_wire.Vec3())
        self._proto.panel.border_color.CopyFrom(colour)
        self.border_color = rgb

    @chained
    def set_border_alpha(self, alpha=1.0):
        """Border opacity: 0.0 transparent to 1.0 opaque (clamped)."""
        try:
            alpha = _clamp_unit(alpha)
        except TypeError:
            raise refused(self, "set_border_alpha", "alpha", _FLOAT,
                          alpha) from None
        put(self, "set_border_alpha", "alpha", _FLOAT,
            self._proto.panel.border_alpha, "value", alpha)
        self.border_alpha = alpha

    @chained
    def set_camera(self, position=None, aim=None):
        """The panel's camera: its `position` and the point it `aims` at,
        each a tuple (x, y, z) in the panel's scene units; None: no
        change."""
        _check_type(self, "set_camera", "position", position, tuple)
        _check_type(self, "set_camera", "aim", aim, tuple)
        camera = panel_wire.Camera()
        if position is not None:
            vector(self, "set_camera", "position", position, camera.position,
                   expected=XYZ)
        if aim is not None:
            vector(self, "set_camera", "aim", aim, camera.aim, expected=XYZ)
        if position is not None or aim is not None:
            self._proto.panel.camera.MergeFrom(camera)

    @chained
    def content_brightness(self, intensity=1.0):
        """Brightness of the panel's content (not of its background);
        1.0 as drawn, not clamped."""
        put(self, "content_brightness", "intensity", _FLOAT,
            self._proto.panel.light_intensity, "value", intensity)

    @chained
    def update(self, debug=False):
        """Send the panel: the settings made since the last send, which
        then starts empty again."""
        return Kobj.update(self, debug)

    def _clear_data(self):
        panel = self._proto.panel
        for field in _PANEL_FIELDS:
            panel.ClearField(field)
