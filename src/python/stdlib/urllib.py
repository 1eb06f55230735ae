"""Package facade for the URL modules (imports urllib.error, urllib.parse, urllib.request)."""
