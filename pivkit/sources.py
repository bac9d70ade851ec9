def frame_pairs(*a, **k): raise NotImplementedError
