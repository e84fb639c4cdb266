"""Usage reporting: `kanalytics.Analytics` and its client `mixpanel.Mixpanel`."""
