"""Package facade for the HTTP-only client (imports http.client)."""
