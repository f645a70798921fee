"""The one error a survey raises for a request it cannot carry out."""


class SurveyError(Exception):
    """Bad output name, or an optional dependency the request needs is missing."""
