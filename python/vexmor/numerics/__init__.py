from .numerics import __doc__, ema_alpha_decim, ema_step, next_pow_two, saturate, square_clip

__all__ = ["square_clip", "next_pow_two", "saturate", "ema_step", "ema_alpha_decim"]
