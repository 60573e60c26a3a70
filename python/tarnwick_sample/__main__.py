import sys

from tarnwick_sample.cli import main

sys.exit(main())
