pellix_fuzz(key_map_value LIBS pellix_keyboard)
