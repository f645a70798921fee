"""``vexmor gnuradio``: put the blocks into GNU Radio Companion."""
import pathlib
import shutil

from . import grc_blocks_dir

# GNU Radio Companion always reads the block files in this folder (it is also where
# it keeps the hierarchical blocks it generates), so nothing needs configuring.
DEFAULT_GRC_DIR = "~/.grc_gnuradio"


def gnuradio_arguments(p):
    actions = p.add_subparsers(dest="action", required=True)
    install = actions.add_parser(
        "install-grc", help="copy the blocks' GRC files where GNU Radio Companion finds them",
        description="Copy the blocks' GRC files into a folder GNU Radio Companion reads, "
                    f"by default {DEFAULT_GRC_DIR}.")
    install.add_argument("--dir", default=DEFAULT_GRC_DIR,
                         help=f"folder to copy into (default {DEFAULT_GRC_DIR})")
    actions.add_parser("blocks-path", help="print the folder of the GRC files shipped with "
                                           "vexmor (for GRC_BLOCKS_PATH)",
                       description="Print the folder of the GRC files shipped with vexmor.")


def cmd_gnuradio(args, out):
    source = grc_blocks_dir()
    if args.action == "blocks-path":
        print(source, file=out)
        return 0
    target = pathlib.Path(args.dir).expanduser()
    target.mkdir(parents=True, exist_ok=True)
    files = sorted(source.glob("*.yml"))
    for f in files:
        shutil.copyfile(f, target / f.name)
    print(f"copied {len(files)} GRC files to {target}; GNU Radio Companion lists the blocks "
          "under \"vexmor\" (reload its block library or restart it)", file=out)
    return 0
