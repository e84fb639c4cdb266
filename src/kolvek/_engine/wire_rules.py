"""The engine's limits and wire rules, written once: the in-process double
reads this module, and building the engine turns it into the C++ header
wire_rules.h, so that the two never differ.

Each rule is one line "NAME = DECIMAL" (nothing else: the build reads the
lines as they stand).
"""

# The most files one envelope may name (the engine's default --max-files).
MAX_FILES = 65536
# The largest scene file: protobuf parses no larger message, so a load
# reads no larger file and a save writes none.
MAX_SCENE_FILE = 2147483647
# Ids from here up (2^63) are the engine's own, given to objects it loads.
OWN_IDS_FROM = 9223372036854775808
# The most bytes the engine's parser reads of a tag or of a length; a tag
# of that many bytes keeps its low 32 bits.
TAG_OR_LENGTH_MAX = 5
# The field, undeclared by Snapshot, that holds a saved scene's object
# count at the head of the file.
OBJECT_COUNT_FIELD = 15
# The longest frame taken before the handshake ends, and the longest reply
# a client takes before the engine has proved it holds the token.
HANDSHAKE_FRAME_MAX = 4096
