#### environ_changes_reach_expandvars_and_expanduser
import os
os.environ['HUNT_X'] = 'val'
print(os.path.expandvars('$HUNT_X/${HUNT_X}/$NOPE_Z/$'), os.path.expandvars('${HUNT_X'))
del os.environ['HUNT_X']
print(os.path.expandvars('$HUNT_X'))
os.environ['HOME'] = '/home/zed'
print(os.path.expanduser('~/x'), os.path.expanduser('~'))
