"""The scene-load command and the table of the objects a load made."""
from kolvek.render.kobj import Kobj
import os

__all__ = ["Load"]


class Load(Kobj):
    """Names a scene file for the engine to load, optionally into a panel.

    The first send requests the load; path and tags are one-shot.  The
    object table (`objects()`) is filled by the engine context.
    """

    def __init__(self, nsocket, filepath, panel_location=None,
                 send_absolute_path=True):
        Kobj.__init__(self, nsocket, Load.get_type())
        if send_absolute_path:
            self.proto.filepath.append(os.path.abspath(filepath))
        else:
            self.proto.filepath.append(filepath)
        self._objects = {}
        if panel_location is not None:
            self.send_to(panel_location)

    def add_tag(self, tag):
        """Ask the load to update the object tagged `tag`; sends nothing."""
        self.proto.load.load_tag.append(tag)

    def objects(self):
        return self._objects

    def get_objects_sorted_by_name(self):
        return sorted(self._objects.values(), key=lambda obj: obj.get_name())

    def _clear_data(self):
        # Select the member before emptying it: from the first send on every
        # envelope carries a (possibly empty) load member.
        self.proto.load.SetInParent()
        self.proto.load.ClearField("load_tag")
