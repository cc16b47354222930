# Tests of the spool and the keychain stand-in.
