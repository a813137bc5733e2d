pellix_fuzz(script_recorder LIBS pellix_script)
