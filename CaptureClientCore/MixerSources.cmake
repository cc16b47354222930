# The meeting mixer and its speaker evidence (target capture_mixer).
# Paths relative to the repository top.
set(mixer_sources)
