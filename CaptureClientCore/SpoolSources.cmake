# The encrypted spool (target capture_spool); filled by its owner.
