(help text)
